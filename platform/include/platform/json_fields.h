#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "platform/json_decoding.h"
#include "platform/result.h"

// Keyed decoding of one JSON object's members, with the decoder's rules: a
// required key must be present with its type; an optional one may be absent or
// null; integers must be integral and fit in 64 signed bits.
namespace platform::json_fields {

inline platform::Result<std::string> requiredString(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object[key].get(value)) return platform::fail(platform::decodingKeyNotFound(key));
  std::string_view text;
  if (value.get(text)) return platform::fail(platform::decodingTypeMismatch(key, "a string"));
  return std::string(text);
}

inline platform::Result<std::optional<std::string>> optionalString(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object[key].get(value) || value.is_null()) return std::optional<std::string>();
  std::string_view text;
  if (value.get(text)) return platform::fail(platform::decodingTypeMismatch(key, "a string"));
  return std::optional<std::string>(std::string(text));
}

// The same for a value met while reading on demand: null stands for absent;
// bytes the reader cannot take are not JSON.
inline platform::Result<std::optional<std::string>> optionalString(simdjson::ondemand::value& value,
                                                                   std::string_view key) {
  simdjson::ondemand::json_type type;
  if (value.type().get(type)) return platform::fail(platform::decodingNotJson());
  if (type == simdjson::ondemand::json_type::null) return std::optional<std::string>();
  if (type != simdjson::ondemand::json_type::string)
    return platform::fail(platform::decodingTypeMismatch(key, "a string"));
  std::string_view text;
  if (value.get_string().get(text)) return platform::fail(platform::decodingNotJson());
  return std::optional<std::string>(std::string(text));
}

inline platform::Result<std::int64_t> int64Value(simdjson::dom::element value, std::string_view key) {
  std::int64_t number;
  if (value.type() != simdjson::dom::element_type::INT64 || value.get(number)) {
    return platform::fail(platform::decodingTypeMismatch(key, "a 64-bit integer"));
  }
  return number;
}

inline platform::Result<std::int64_t> requiredInt64(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object[key].get(value)) return platform::fail(platform::decodingKeyNotFound(key));
  return int64Value(value, key);
}

inline platform::Result<std::optional<std::int64_t>> optionalInt64(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element value;
  if (object[key].get(value) || value.is_null()) return std::optional<std::int64_t>();
  auto number = int64Value(value, key);
  if (!number) return platform::fail(number.error());
  return std::optional<std::int64_t>(*number);
}

}  // namespace platform::json_fields
