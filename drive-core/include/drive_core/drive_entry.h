#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace simdjson::dom {
class element;
}

namespace drive_core {

// One file or folder as the service lists it. Decoded only, never encoded.
struct DriveEntry {
  std::string path;
  std::string name;
  std::string type;  // "directory" marks a folder; anything else is a file
  std::optional<std::int64_t> size;
  std::string mediaType;
  std::optional<std::string> updatedAt;
  std::optional<std::string> vaultFileId;
  std::optional<std::string> vaultFileVersionId;

  DriveEntry() = default;
  DriveEntry(std::string path, std::string name, std::string type, std::optional<std::int64_t> size,
             std::string mediaType, std::optional<std::string> updatedAt, std::optional<std::string> vaultFileId,
             std::optional<std::string> vaultFileVersionId)
      : path(std::move(path)),
        name(std::move(name)),
        type(std::move(type)),
        size(size),
        mediaType(std::move(mediaType)),
        updatedAt(std::move(updatedAt)),
        vaultFileId(std::move(vaultFileId)),
        vaultFileVersionId(std::move(vaultFileVersionId)) {}

  bool isDirectory() const { return type == "directory"; }

  // Strict keyed decoding of one JSON object (see DriveSessionConfig for the rules).
  static platform::Result<DriveEntry> decode(const simdjson::dom::element& value);
  // A JSON array of entries; one bad element fails the whole list.
  static platform::Result<std::vector<DriveEntry>> decodeList(const simdjson::dom::element& value);
  static platform::Result<std::vector<DriveEntry>> decodeList(std::string_view json);

  bool operator==(const DriveEntry&) const = default;
};

}  // namespace drive_core
