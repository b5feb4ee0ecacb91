#pragma once

#include <string_view>

namespace devservice {

// Where the service's parts answer: the drive API's JSON calls under the API
// prefix (the rest of the path names the operation), its upload at one fixed
// path, the download capabilities and, when enabled, the control interface.
inline constexpr std::string_view kApiPrefix = "/api/desktop-drive/";
inline constexpr std::string_view kUploadPath = "/api/desktop-drive/file";
inline constexpr std::string_view kDownloadPrefix = "/download/";
inline constexpr std::string_view kControlPrefix = "/_control/";

}  // namespace devservice
