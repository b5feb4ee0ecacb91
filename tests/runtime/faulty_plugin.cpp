// A plug-in that breaks the entry point's contract, for the loader's tests:
// built once with KESTRO_FAULTY_PLUGIN_THROWS (its entry point throws) and
// once without (its entry point answers null).
#include <stdexcept>

#include "platform/file_provider_replicated_extension.h"

extern "C" __attribute__((visibility("default"))) platform::ReplicatedExtension* kestro_file_provider_create(
    const platform::FileProviderDomain*) {
#ifdef KESTRO_FAULTY_PLUGIN_THROWS
  throw std::runtime_error("the faulty plug-in refuses every domain");
#else
  return nullptr;
#endif
}
