/*
 * Decodes a download description from JSON, stopping at the first field that fails; the text
 * overload only parses, then hands the root element to the element overload, which checks the
 * fields.
 */
#include "drive_core/drive_file_download.h"

#include <simdjson.h>

#include "platform/json_fields.h"
#include "platform/url.h"

namespace drive_core {

using platform::fail;

platform::Result<DriveFileDownload> DriveFileDownload::decode(const simdjson::dom::element& value) {
  simdjson::dom::object object;
  // get() returns an error code that is zero on success, so a true condition means the value is
  // not an object.
  if (value.get(object)) return fail(platform::decodingTypeMismatch("", "an object"));
  DriveFileDownload download;
  download.url = KESTRO_TRY(platform::json_fields::requiredString(object, "url"));
  if (!platform::isAbsoluteUrl(download.url)) return fail(platform::decodingCorrupted("Invalid URL string."));
  download.size = KESTRO_TRY(platform::json_fields::requiredInt64(object, "size"));
  download.mediaType = KESTRO_TRY(platform::json_fields::requiredString(object, "mediaType"));
  download.updatedAt = KESTRO_TRY(platform::json_fields::optionalString(object, "updatedAt"));
  return download;
}

platform::Result<DriveFileDownload> DriveFileDownload::decode(std::string_view json) {
  // The parsed element points into memory this parser owns, so the parser must stay alive until
  // decode(doc) returns.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size()).get(doc)) {
    return fail(platform::decodingNotJson());
  }
  return decode(doc);
}

}  // namespace drive_core
