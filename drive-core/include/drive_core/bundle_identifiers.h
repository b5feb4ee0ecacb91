#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drive_core {

// The host application's reverse-DNS bundle identifier, fixed at build time.
inline constexpr std::string_view hostBundleIdentifier = KESTRO_HOST_BUNDLE_IDENTIFIER;

inline constexpr std::string_view kFileProviderSuffix = ".file-provider";

// The extension's bundle identifier as either process computes it: inside the
// extension its own identifier, inside the host tool the host's identifier with
// ".file-provider" appended. Computed once per process; thread-safe.
const std::string& kestroFileProviderBundleIdentifier();

// The rule behind kestroFileProviderBundleIdentifier, for a given main-bundle
// identifier (absent when the process has none).
std::string fileProviderBundleIdentifierFor(const std::optional<std::string>& mainBundleIdentifier);

}  // namespace drive_core
