// The plug-in's one exported symbol. Everything else in the shared object,
// including its own copies of the platform layer and the drive core, stays
// hidden, so the plug-in and the process that loads it never bind to each
// other's copies.
#include <type_traits>

#include "file_provider/file_provider_extension.h"

extern "C" __attribute__((visibility("default"))) platform::ReplicatedExtension* kestro_file_provider_create(
    const platform::FileProviderDomain* domain) {
  return new file_provider::FileProviderExtension(*domain);
}

static_assert(std::is_same_v<decltype(&kestro_file_provider_create), platform::FileProviderPluginEntryPoint>);
