#pragma once

#include <string>
#include <string_view>

namespace DesktopDriveHost {

// A folder path as "status" and "open" print it: one line whatever the path
// holds. Control characters (U+0000-U+001F, U+007F-U+009F) and the Unicode
// line and paragraph separators (U+2028, U+2029), which a display name may
// carry into the folder's name, are written as C escapes ("\n", "\t", "\r",
// "\x1b", "\u0085", "\u2028"); every other byte is written as it is, so an
// ordinary path prints unchanged. Pure; any thread.
std::string printablePath(std::string_view path);

}  // namespace DesktopDriveHost
