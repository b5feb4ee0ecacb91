#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "local_timestamp.h"
#include "platform/result.h"

namespace fpd {

// The name of the file that keeps the local bytes of an edit the service
// refused as a conflict, beside the original:
//
//   "Report.odt"      -> "Report (conflicted copy 2026-12-17 093005).odt"
//   "Makefile"        -> "Makefile (conflicted copy 2026-12-17 093005)"
//   ".bashrc"         -> ".bashrc (conflicted copy 2026-12-17 093005)"
//   ".config.json"    -> ".config (conflicted copy 2026-12-17 093005).json"
//   "backup.tar.gz"   -> "backup (conflicted copy 2026-12-17 093005).tar.gz"
//
// The time is `when` on `clock`, local time unless a caller says otherwise
// (see local_timestamp.h). The extension is
// the part from the last dot on, except that a leading dot starts the name
// rather than an extension and a trailing dot is no extension; a compressed
// tar archive (.tar followed by gz, bz2, xz, zst, lz, lz4, lzma or Z, any
// case) keeps its two-part extension, so the copy still opens as an archive.
// Ordinal 2 and up go after the time ("... 093005 2).odt") for when the first
// name is taken. A result longer than 255 bytes (NAME_MAX) is shortened in
// the stem, at a character boundary, so it is always a name the file system
// takes. `name` must be a valid file name (not "", "." or "..", no slash).
// Pure function, any thread.
std::string conflictCopyName(std::string_view name, std::chrono::system_clock::time_point when, unsigned ordinal = 1,
                             WallClock clock = localWallClock);

// The first conflict copy name of `name` (ordinal 1, 2, 3, ...) for which
// `taken` says false, as a folder's listing answers it. Fails with an
// invalid-argument error for a name that is not a valid file name, and with
// a file-exists error when the first 1,000 names are all taken.
platform::Result<std::string> freeConflictCopyName(std::string_view name, std::chrono::system_clock::time_point when,
                                                   const std::function<bool(const std::string&)>& taken,
                                                   WallClock clock = localWallClock);

}  // namespace fpd
