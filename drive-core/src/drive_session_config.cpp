/*
 * Converts a session's settings between a JSON object and a struct, and measures the
 * authentication headers against fixed limits. Decoding checks only the shape of the data; the
 * limits are a separate call, so a caller that wants them enforced makes it after decoding.
 * Encoding writes the same member names that decoding reads.
 */
#include "drive_core/drive_session_config.h"

#include <simdjson.h>

#include "platform/json_fields.h"
#include "platform/json_writer.h"

namespace drive_core {

using platform::fail;

platform::Result<DriveSessionConfig> DriveSessionConfig::decode(std::string_view json) {
  // Elements and string views taken from the document point into this parser's memory, so
  // everything kept in the result is copied into strings before the function returns.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size()).get(doc)) {
    return fail(platform::decodingNotJson());
  }
  simdjson::dom::object object;
  if (doc.get(object)) return fail(platform::decodingTypeMismatch("", "an object"));

  DriveSessionConfig config;
  config.baseUrl = KESTRO_TRY(platform::json_fields::requiredString(object, "baseUrl"));
  config.userId = KESTRO_TRY(platform::json_fields::optionalString(object, "userId"));
  config.structureVersion = KESTRO_TRY(platform::json_fields::optionalInt64(object, "structureVersion"));

  simdjson::dom::element headers;
  // A missing member and one of the wrong type give different errors; an empty object is accepted.
  if (object["authHeaders"].get(headers)) return fail(platform::decodingKeyNotFound("authHeaders"));
  simdjson::dom::object headerObject;
  if (headers.get(headerObject)) return fail(platform::decodingTypeMismatch("authHeaders", "an object"));
  for (auto field : headerObject) {
    std::string_view value;
    if (field.value.get(value)) return fail(platform::decodingTypeMismatch("authHeaders", "string values"));
    // When a header name is repeated in the JSON, the last value wins.
    config.authHeaders.insert_or_assign(std::string(field.key), std::string(value));
  }
  return config;
}

// The limits are inclusive and the first one exceeded decides the error. The messages give sizes
// only, not header names or values.
platform::Status DriveSessionConfig::checkHeaderLimits() const {
  if (authHeaders.size() > kMaxAuthHeaders) {
    return fail(platform::decodingCorrupted("The session has " + std::to_string(authHeaders.size()) +
                                            " headers in \"authHeaders\"; at most " + std::to_string(kMaxAuthHeaders) +
                                            " are allowed."));
  }
  std::size_t total = 0;
  for (const auto& [name, value] : authHeaders) {
    // Name and value bytes alone count, without separators: "ab" with "cde" is 5.
    const std::size_t size = name.size() + value.size();
    if (size > kMaxAuthHeaderBytes) {
      return fail(platform::decodingCorrupted("A header in \"authHeaders\" is " + std::to_string(size) +
                                              " bytes long; at most " + std::to_string(kMaxAuthHeaderBytes) +
                                              " bytes are allowed."));
    }
    total += size;
  }
  if (total > kMaxAuthHeadersTotalBytes) {
    return fail(platform::decodingCorrupted("The headers in \"authHeaders\" take " + std::to_string(total) +
                                            " bytes; at most " + std::to_string(kMaxAuthHeadersTotalBytes) +
                                            " bytes are allowed."));
  }
  return platform::ok();
}

std::string DriveSessionConfig::encode() const {
  std::string out;
  platform::JsonWriter w(out);
  w.beginObject();
  w.key("baseUrl").string(baseUrl);
  // An absent optional is left out rather than written as null.
  if (userId) w.key("userId").string(*userId);
  w.key("authHeaders").beginObject();
  for (const auto& [name, value] : authHeaders) w.key(name).string(value);
  w.endObject();
  if (structureVersion) w.key("structureVersion").number(*structureVersion);
  w.endObject();
  return out;
}

}  // namespace drive_core
