/*
 * Decodes the escapes in a JSON string strictly, which also serves as the check that they are well
 * formed. Unlike jsonTextAsReceived, it refuses half of a surrogate pair instead of encoding it.
 */
#include "snapshot_json_text.h"

#include <cstdint>

#include "json_escape_units.h"

namespace drive_core::snapshot {

namespace {

using json_escape_units::appendUtf8;
using json_escape_units::readHex4;

}  // namespace

// On failure, what was decoded before the bad escape stays in the output, so a caller must discard
// it.
bool appendUnescaped(std::string_view content, std::string& out) {
  std::size_t i = 0;
  while (i < content.size()) {
    const std::size_t next = content.find('\\', i);
    if (next == std::string_view::npos) {
      out.append(content.substr(i));
      return true;
    }
    // Text between escapes is appended as one run rather than byte by byte.
    out.append(content.substr(i, next - i));
    if (next + 1 >= content.size()) return false;
    const char kind = content[next + 1];
    i = next + 2;
    switch (kind) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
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
        if (!readHex4(content, i, unit)) return false;
        i += 4;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate with no high one before it
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          std::uint32_t low;
          if (i + 2 > content.size() || content[i] != '\\' || content[i + 1] != 'u' || !readHex4(content, i + 2, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(unit, out);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace drive_core::snapshot
