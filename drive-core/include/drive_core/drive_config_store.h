#pragma once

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

// The session file's path. A domain identifier that would name a file outside
// the support folder ("/" or NUL in it, or "." or "..") is refused with
// NSFileReadInvalidFileNameError (NSFileWriteInvalidFileNameError when
// writing), and nothing is created.
platform::Result<std::string> url(const platform::DomainIdentifier& domain, bool createDirectory);

// The stored session. No file: NSFileProviderErrorNotAuthenticated, not logged.
// An unreadable or undecodable file: that error, after an error-level log line.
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
