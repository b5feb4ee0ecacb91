#include "platform/json_writer.h"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// The offset of the first byte that JSON needs escaped (a control character,
// '"' or '\\'), or the size when there is none. Looks at eight bytes at a time:
// most texts (names, paths, identifiers) have nothing to escape at all.
std::size_t firstToEscape(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const char* data = value.data();
  const std::size_t size = value.size();
  auto needsEscape = [](char byte) {
    const auto c = static_cast<unsigned char>(byte);
    return c < 0x20 || c == '"' || c == '\\';
  };
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    // A byte's high bit is set in each term when that byte is below 0x20, or
    // equals the quote or the backslash (and, past such a byte, sometimes
    // for another, which the byte check then clears).
    const std::uint64_t below = (word - kOnes * 0x20) & ~word;
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t slash = word ^ (kOnes * '\\');
    const std::uint64_t hits = (below | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHighs;
    if (hits == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (needsEscape(data[k])) return k;
    }
  }
  for (; i < size; ++i) {
    if (needsEscape(data[i])) return i;
  }
  return size;
}

}  // namespace

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendEscaped(out_, name);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  appendEscaped(out_, value);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

void JsonWriter::appendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t first = firstToEscape(value);
  out.push_back('"');
  if (first == value.size()) {
    out.append(value);
    out.push_back('"');
    return;
  }
  std::size_t runStart = 0;
  for (std::size_t i = first; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.data() + runStart, i - runStart);
    runStart = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(value.data() + runStart, value.size() - runStart);
  out.push_back('"');
}

}  // namespace platform
