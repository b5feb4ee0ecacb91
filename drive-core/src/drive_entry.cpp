#include "drive_core/drive_entry.h"

#include <simdjson.h>

#include "json_fields.h"

namespace drive_core {

using platform::fail;

platform::Result<DriveEntry> DriveEntry::decode(const simdjson::dom::element& value) {
  simdjson::dom::object object;
  if (value.get(object)) return fail(platform::decodingTypeMismatch("", "an object"));
  DriveEntry entry;
  entry.path = KESTRO_TRY(json_fields::requiredString(object, "path"));
  entry.name = KESTRO_TRY(json_fields::requiredString(object, "name"));
  entry.type = KESTRO_TRY(json_fields::requiredString(object, "type"));
  entry.size = KESTRO_TRY(json_fields::optionalInt64(object, "size"));
  entry.mediaType = KESTRO_TRY(json_fields::requiredString(object, "mediaType"));
  entry.updatedAt = KESTRO_TRY(json_fields::optionalString(object, "updatedAt"));
  entry.vaultFileId = KESTRO_TRY(json_fields::optionalString(object, "vaultFileId"));
  entry.vaultFileVersionId = KESTRO_TRY(json_fields::optionalString(object, "vaultFileVersionId"));
  return entry;
}

platform::Result<std::vector<DriveEntry>> DriveEntry::decodeList(const simdjson::dom::element& value) {
  simdjson::dom::array array;
  if (value.get(array)) return fail(platform::decodingTypeMismatch("", "an array"));
  std::vector<DriveEntry> entries;
  entries.reserve(array.size());
  for (auto element : array) entries.push_back(KESTRO_TRY(decode(element)));
  return entries;
}

platform::Result<std::vector<DriveEntry>> DriveEntry::decodeList(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size()).get(doc)) {
    return fail(platform::decodingCorrupted("The given data was not valid JSON."));
  }
  return decodeList(doc);
}

}  // namespace drive_core
