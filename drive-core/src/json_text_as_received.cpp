#include "json_text_as_received.h"

#include <cstdint>

#include "platform/encoding.h"

namespace drive_core {

namespace {

bool hex4(std::string_view text, std::size_t at, std::uint32_t& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

// UTF-8's encoding of any code point up to U+10FFFF, surrogates included.
void appendEncoded(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::optional<std::string> jsonTextAsReceived(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= inner.size()) return std::nullopt;
    switch (inner[i]) {
      case '"':
      case '\\':
      case '/':
        out.push_back(inner[i]);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t unit;
        if (!hex4(inner, i + 1, unit)) return std::nullopt;
        i += 4;
        std::uint32_t low;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 2 < inner.size() && inner[i + 1] == '\\' && inner[i + 2] == 'u' &&
            hex4(inner, i + 3, low) && low >= 0xDC00 && low <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        appendEncoded(unit, out);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string parsableCopy(std::string_view json, std::size_t padding) {
  std::string copy;
  copy.reserve(json.size() + padding);
  copy.assign(json);
  for (std::size_t i = 0; i < json.size();) {
    const std::size_t length = platform::utf8SequenceLength(json, i);
    if (length == 0) {
      copy[i] = '?';
      ++i;
    } else {
      i += length;
    }
  }
  return copy;
}

}  // namespace drive_core
