#pragma once

#include <string>

#include "platform/result.h"

namespace fpd {

// A folder's entries (files created, renamed or removed in it) on the disk,
// as a power cut would find them: fsync of the folder. Failure: the posix
// error of opening or syncing it. Thread-safe.
platform::Status syncFolder(const std::string& folder);

// Creates `folder` and any missing folder above it (owner-only), each one's
// entry in its parent synced, so that a power cut never takes away a folder
// whose files were synced. Success when it exists already. Thread-safe.
platform::Status createFolderDurably(const std::string& folder);

}  // namespace fpd
