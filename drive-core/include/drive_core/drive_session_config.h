#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace drive_core {

// The service session of one domain: where the service is and how to
// authenticate to it. The JSON form is the session file's and the host tool's
// "configure" input.
struct DriveSessionConfig {
  std::string baseUrl;
  std::optional<std::string> userId;
  std::map<std::string, std::string> authHeaders;
  std::optional<std::int64_t> structureVersion;

  // Strict decoding: "baseUrl" (string) and "authHeaders" (object of strings)
  // are required; "userId" (string) and "structureVersion" (integer) may be
  // absent or null; other keys are ignored. Errors never quote a value, since
  // the document holds secrets.
  static platform::Result<DriveSessionConfig> decode(std::string_view json);

  // The session's headers go out with every request: at most
  // kMaxAuthHeaders of them, each name and value together at most
  // kMaxAuthHeaderBytes, all together at most kMaxAuthHeadersTotalBytes.
  // Otherwise a decoding error (NSCoderReadCorruptError) that says which
  // limit was passed, naming no header value.
  static constexpr std::size_t kMaxAuthHeaders = 64;
  static constexpr std::size_t kMaxAuthHeaderBytes = 16 * 1024;
  static constexpr std::size_t kMaxAuthHeadersTotalBytes = 64 * 1024;
  platform::Status checkHeaderLimits() const;

  // Compact JSON; absent optional fields are omitted.
  std::string encode() const;

  bool operator==(const DriveSessionConfig&) const = default;
};

}  // namespace drive_core
