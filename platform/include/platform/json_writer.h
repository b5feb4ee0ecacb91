#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Appends compact JSON to a string. The caller keeps the structure well formed;
// the writer inserts commas and escapes strings (control characters, quote and
// backslash; everything else, non-ASCII included, passes through unchanged).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& number(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Inserts already-encoded JSON as one value.
  JsonWriter& raw(std::string_view json);

  static void appendEscaped(std::string& out, std::string_view value);

 private:
  void separate();
  std::string& out_;
  bool needComma_ = false;
};

}  // namespace platform
