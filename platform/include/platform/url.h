#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// URL parsing as the platform does it (RFC 3986 through libcurl's URL API).

// Whether `text` parses as an absolute URL with a scheme.
bool isAbsoluteUrl(std::string_view text);

// Resolves `reference` against `base` as a relative reference; a reference that
// starts with "/" replaces the base's path and keeps its scheme, host and port.
// Without a usable base the reference stands alone. Absent when the reference
// cannot be parsed at all.
std::optional<std::string> resolveUrl(std::optional<std::string_view> base, std::string_view reference);

}  // namespace platform
