/*
 * Walks the path byte by byte, replacing control characters and Unicode line separators with
 * escapes and copying the rest, without checking that the input is valid UTF-8.
 */
#include "printable_path.h"

#include <cstdio>

namespace DesktopDriveHost {

std::string printablePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  char escape[8];
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    // Answers 0 past the end, which matches none of the bytes tested below, so a sequence cut
    // short there is copied as it stands.
    const auto next = [&](std::size_t k) { return i + k < path.size() ? static_cast<unsigned char>(path[i + k]) : 0; };
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // U+0080-U+009F in UTF-8: C2 80 to C2 9F.
      std::snprintf(escape, sizeof escape, "\\u%04x", next(1));
      out += escape;
      i += 1;
    } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      // U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

}  // namespace DesktopDriveHost
