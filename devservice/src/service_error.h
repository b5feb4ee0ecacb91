#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace devservice {

// The service's failures: an error value in the domain below whose
// description is the Spanish message shown to the user, and whose code says
// how the failure is answered.
inline constexpr std::string_view kServiceErrorDomain = "KestroDevservice";

namespace service_error {
inline constexpr std::int64_t kInvalidRequest = 1;  // malformed request body or headers: HTTP 400
inline constexpr std::int64_t kRefused = 2;         // bad path, not found, not allowed, exists: HTTP 200
inline constexpr std::int64_t kConflict = 3;        // expected version differs: code "desktopDriveConflict"
inline constexpr std::int64_t kStorage = 4;         // the disk failed: HTTP 200 with the reason
}  // namespace service_error

inline constexpr std::string_view kConflictCode = "desktopDriveConflict";

inline platform::Error serviceError(std::int64_t code, std::string message) {
  return platform::Error(kServiceErrorDomain, code, std::move(message));
}

inline platform::Error invalidPath() { return serviceError(service_error::kRefused, "La ruta no es válida."); }

}  // namespace devservice
