#pragma once

#include <string>
#include <string_view>

namespace devservice {

inline constexpr std::string_view kFolderMediaType = "httpd/unix-directory";

// The media type of a file by its name's extension (case-insensitive), from a
// small table of common types; application/octet-stream otherwise.
std::string mediaTypeForName(std::string_view name);

}  // namespace devservice
