/*
 * Works out the extension's bundle identifier from the running process's own and keeps the result
 * for the life of the process.
 */
#include "drive_core/bundle_identifiers.h"

#include "platform/bundle.h"

namespace drive_core {

std::string fileProviderBundleIdentifierFor(const std::optional<std::string>& mainBundleIdentifier) {
  if (!mainBundleIdentifier) return std::string(hostBundleIdentifier) + std::string(kFileProviderSuffix);
  // "a.b.file-provider" stays as it is, while "a.b" becomes "a.b.file-provider".
  if (mainBundleIdentifier->ends_with(kFileProviderSuffix)) return *mainBundleIdentifier;
  return *mainBundleIdentifier + std::string(kFileProviderSuffix);
}

const std::string& kestroFileProviderBundleIdentifier() {
  // Never destroyed: threads still running at exit may read it.
  static const std::string& identifier =
      *new std::string(fileProviderBundleIdentifierFor(platform::Bundle::main().identifier));
  return identifier;
}

}  // namespace drive_core
