#pragma once

#include <cstddef>
#include <string>

#include "platform/identifiers.h"
#include "platform/result.h"

namespace drive_core {

// Which domain identifiers the system can work with. An identifier names files
// and folders of its own (the session file "session-<identifier>.json", the
// snapshot file and lock files named after its Base64, and the temporary
// files of their atomic writes, ".<name>.<UUID>.tmp"), so it must give a
// single file name in each, of at most 255 bytes; so must its folder name
// (folderName), which names the daemon's store and cache of the domain. Every command that takes an
// identifier from outside checks it with check() before it changes anything.
// Pure functions; any thread.
namespace DomainIdentifiers {

// The longest identifier, in bytes: its snapshot file's temporary name (the
// longest name derived from it, 47 bytes plus its unpadded Base64) then fills
// the 255 bytes a file name may have.
inline constexpr std::size_t kMaxBytes = 156;

// The identifier as one folder name: letters, digits, "-", "_" and "." (not
// first) stay, every other byte becomes %XX; up to three times as long.
std::string folderName(const platform::DomainIdentifier& domain);

// Succeeds for a usable identifier. Fails with NSFileWriteInvalidFileNameError
// (514), naming the identifier (when it can be shown) and what is wrong, for
// one that is empty, "." or "..", holds "/" or NUL, is not UTF-8 text, is
// longer than kMaxBytes, or whose folderName is longer than 255 bytes.
platform::Status check(const platform::DomainIdentifier& domain);

}  // namespace DomainIdentifiers
}  // namespace drive_core
