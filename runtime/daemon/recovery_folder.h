#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "local_timestamp.h"
#include "platform/result.h"

namespace fpd {

// Edits that never reached the service are put away in the user's data
// directory rather than deleted, when their domain goes or a folder holding
// them vanished on the service:
//
//   <root>/<domain label>/<YYYY-MM-DD HHMMSS>/<drive path>
//
// with the time on a wall clock, local time unless a caller says otherwise
// (see local_timestamp.h). Nothing is ever
// overwritten: a batch gets a folder of its own (" 2", " 3"... after the time
// when one of that second exists), and a name already taken in it (the same
// drive path twice, a file where a folder is needed) gets " (2)", " (3)"...
// before its extension.

// One unsent edit: the staged file holding its bytes and where it belongs in
// the drive ("Docs/Report.odt", relative, no "." or ".." parts).
struct UnsentEdit {
  std::string stagedFile;
  std::string drivePath;
};

struct RecoveredEdit {
  std::string drivePath;
  std::string recoveredFile;  // where its bytes are now
};

struct UnrecoveredEdit {
  std::string drivePath;
  std::string stagedFile;  // untouched, still holding the bytes
  platform::Error error;
};

// What a batch did, for the status entry and the notification.
struct RecoveryReport {
  std::string folder;  // the batch's folder; empty when the batch was empty
  std::vector<RecoveredEdit> moved;
  std::vector<UnrecoveredEdit> left;
};

// "$XDG_DATA_HOME/Kestro Recovery", or "$HOME/.local/share/Kestro Recovery"
// when XDG_DATA_HOME is unset or not absolute. Fails when neither is usable.
platform::Result<std::string> recoveryRoot();
// The same rule for given values of XDG_DATA_HOME and HOME (null: unset).
platform::Result<std::string> recoveryRootFor(const char* dataHome, const char* home);

// Moves each edit's staged file to the batch's folder under
// `root`/`domainLabel` (the domain's display name, or its identifier; a slash
// in it becomes "-"). Each file moves atomically: a rename within a file
// system; across file systems a copy to a temporary beside its destination,
// fsync, then a link into place, and only once that is durable is the staged
// file removed. Folders are created owner-only.
//
// Fails without touching anything when an input is bad (a drive path that is
// empty, absolute or has "", "." or ".." parts; a label that is empty or only
// dots) or the batch's folder cannot be made. A file that cannot be moved
// (missing, not a regular file, no space...) stays where it was and is listed
// in `left`; the others still move. Not thread-safe for the same staged files.
platform::Result<RecoveryReport> moveToRecovery(std::string_view root, std::string_view domainLabel,
                                                const std::vector<UnsentEdit>& edits,
                                                std::chrono::system_clock::time_point when,
                                                WallClock clock = localWallClock);

// Moves unsent edits into the user's recovery folder (recoveryRoot(), now) and
// logs, under `logLabel`, where each one went. The error is that of finding or
// making the folder; edits that could not move are the report's `left`.
platform::Result<RecoveryReport> putAwayUnsentEdits(std::string_view logLabel, std::string_view domainLabel,
                                                    const std::vector<UnsentEdit>& edits);

}  // namespace fpd
