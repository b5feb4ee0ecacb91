#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "drive_core/drive_session_config.h"
#include "platform/identifiers.h"
#include "platform/logger.h"
#include "platform/result.h"

namespace drive_core {

// The session file of a domain: "session-<domain>.json" in the support folder,
// owner read and write only. Stateless; any thread.
namespace DriveConfigStore {

// The largest session file read back: a session comes from `configure`, whose
// input is at most 1 MiB, so a larger file was not written by this system.
inline constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// The session file's path. A domain identifier DomainIdentifiers::check
// refuses (one that would name a file outside the support folder, or a name
// too long) fails with its error, as NSFileReadInvalidFileNameError (258) when
// not creating the folder and NSFileWriteInvalidFileNameError (514) when
// creating it; nothing is created.
platform::Result<std::string> filePath(const platform::DomainIdentifier& domain, bool createDirectory);

// The stored session. No file: NSFileProviderErrorNotAuthenticated, not logged.
// An unreadable or undecodable file (also one that is not a regular file, or
// is over kMaxFileBytes): that error, after an error-level log line.
platform::Result<DriveSessionConfig> read(const platform::DomainIdentifier& domain);

// As read, but absent when there is no file.
platform::Result<std::optional<DriveSessionConfig>> readIfPresent(const platform::DomainIdentifier& domain);

// Replaces the session file atomically; the file is 0600 from its first byte.
// Creates the support folder (owner-only) and its parents when missing.
platform::Status write(const DriveSessionConfig& config, const platform::DomainIdentifier& domain);

// Removes the temporary files that writes killed before their rename left
// beside the session file: they hold the session's secrets. No folder is
// success. REQUIRES: no write of this domain's session is under way (the host
// tool, the only writer, holds its domain lock around both).
platform::Status removeAbandonedWrites(const platform::DomainIdentifier& domain);

// Removes the session file; no file is success.
platform::Status remove(const platform::DomainIdentifier& domain);

// The store's logger: subsystem kestroFileProviderBundleIdentifier, category "session".
const platform::Logger& logger();

}  // namespace DriveConfigStore
}  // namespace drive_core
