// The plug-in's one exported symbol. Everything else in the shared object,
// including its own copies of the platform layer and the drive core, stays
// hidden, so the plug-in and the process that loads it never bind to each
// other's copies.
#include <exception>
#include <string>
#include <type_traits>

#include "drive_core/bundle_identifiers.h"
#include "file_provider/file_provider_extension.h"
#include "platform/logger.h"

namespace {

void logRefusal(const platform::FileProviderDomain* domain, const std::string& reason) noexcept {
  try {
    const platform::Logger log(drive_core::kestroFileProviderBundleIdentifier(), "extension");
    log.error("No extension was created for domain " + (domain ? "\"" + domain->identifier.rawValue + "\"" : "(none)") +
              ": " + reason);
  } catch (...) {
    // Nothing is left to report with; the caller still sees no object.
  }
}

}  // namespace

// A C function: no exception may leave it. Any failure to build the extension
// is logged and answered with no object, which the loader reports.
extern "C" __attribute__((visibility("default"))) platform::ReplicatedExtension* kestro_file_provider_create(
    const platform::FileProviderDomain* domain) {
  if (domain == nullptr) {
    logRefusal(domain, "no domain was given");
    return nullptr;
  }
  try {
    return new file_provider::FileProviderExtension(*domain);
  } catch (const std::exception& error) {
    logRefusal(domain, error.what());
  } catch (...) {
    logRefusal(domain, "an unknown exception");
  }
  return nullptr;
}

static_assert(std::is_same_v<decltype(&kestro_file_provider_create), platform::FileProviderPluginEntryPoint>);
