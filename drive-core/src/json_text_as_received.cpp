/*
 * Unescapes JSON strings leniently and prepares a copy of a JSON text that a strict parser can
 * read. The two work as a pair: structure is found in the copy, and the text is then taken from
 * the original at the same offsets.
 */
#include "json_text_as_received.h"

#include <cstdint>

#include "json_escape_units.h"
#include "platform/encoding.h"

namespace drive_core {

namespace {

using json_escape_units::appendUtf8;
using json_escape_units::readHex4;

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
        if (!readHex4(inner, i + 1, unit)) return std::nullopt;
        // Stops on the last hex digit; the loop's own increment steps past it.
        i += 4;
        std::uint32_t low;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 2 < inner.size() && inner[i + 1] == '\\' && inner[i + 2] == 'u' &&
            readHex4(inner, i + 3, low) && low >= 0xDC00 && low <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        appendUtf8(unit, out);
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
    // Only one byte is replaced before trying again, so valid text right after a bad byte
    // survives.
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
