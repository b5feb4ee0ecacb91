#pragma once

#include <cstddef>

#include "platform/identifiers.h"
#include "platform/result.h"

namespace drive_core {

// Which domain identifiers the system can work with. An identifier names files
// and folders of its own (the session file "session-<identifier>.json", the
// snapshot file and lock files named after its Base64, and the temporary
// files of their atomic writes, ".<name>.<UUID>.tmp"), so it must give a
// single file name in each, of at most 255 bytes. Every command that takes an
// identifier from outside checks it with check() before it changes anything.
// Pure functions; any thread.
namespace DomainIdentifiers {

// The longest identifier, in bytes: its snapshot file's temporary name (the
// longest name derived from it, 47 bytes plus its unpadded Base64) then fills
// the 255 bytes a file name may have.
inline constexpr std::size_t kMaxBytes = 156;

// Succeeds for a usable identifier. Fails with NSFileWriteInvalidFileNameError
// (514), naming the identifier (when it can be shown) and what is wrong, for
// one that is empty, "." or "..", holds "/" or NUL, is not UTF-8 text, or is
// longer than kMaxBytes.
platform::Status check(const platform::DomainIdentifier& domain);

}  // namespace DomainIdentifiers
}  // namespace drive_core
