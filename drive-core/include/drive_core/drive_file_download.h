#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace simdjson::dom {
class element;
}

namespace drive_core {

// Where a file's bytes can be fetched with a plain GET. Decoded only.
struct DriveFileDownload {
  std::string url;  // an absolute URL
  std::int64_t size = 0;
  std::string mediaType;
  std::optional<std::string> updatedAt;

  // "url", "size" and "mediaType" are required; a "url" that does not parse as
  // an absolute URL is a decoding error.
  static platform::Result<DriveFileDownload> decode(const simdjson::dom::element& value);
  static platform::Result<DriveFileDownload> decode(std::string_view json);

  bool operator==(const DriveFileDownload&) const = default;
};

}  // namespace drive_core
