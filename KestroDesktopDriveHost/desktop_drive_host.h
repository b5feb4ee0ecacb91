#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_provider_manager.h"
#include "platform/file_system.h"
#include "platform/result.h"

// The host tool: one command per run against one file-provider domain (or, for
// the session commands, one keychain item). Every operation is a type-level
// function; nothing outlives a run except the domain registry, the session
// file, the snapshot file and the keychain item.
//
// Threading: everything runs on the calling (main) thread. Each manager call
// that answers through a completion handler is made blocking: the caller
// waits, with no time limit, until the handler (which runs on the manager's
// own thread) has handed over its answer (platform::Handoff).
namespace DesktopDriveHost {

// Reason texts shown to the user when a domain is disconnected before removal.
inline constexpr std::string_view kDisplayNameChangedReason =
    "El nombre de la ubicaci\xC3\xB3n de Kestro cambi\xC3\xB3.";
inline constexpr std::string_view kAccountChangedReason = "La cuenta de Kestro cambi\xC3\xB3.";
inline constexpr std::string_view kStructureChangedReason = "La estructura de archivos de Kestro cambi\xC3\xB3.";
inline constexpr std::string_view kSessionClosedReason = "La sesi\xC3\xB3n de Kestro se cerr\xC3\xB3.";

// No real session comes near this size; a larger standard input is refused
// before anything is decoded or changed.
inline constexpr std::size_t kMaxStandardInputBytes = 1024 * 1024;

// The process entry: `arguments` without the program path. Runs one command
// and answers the exit status: 0 on success, 1 after writing the error's
// description and "\n" to standard error in one write.
int main(const std::vector<std::string>& arguments);

// The dispatch behind main: keychain commands first, then the domain commands
// "ensure", "configure", "clear", "open", "status", "signal" (exact words),
// each run whole under the domain's lock (see lockDomain).
// Fails with NSValidationMissingMandatoryPropertyError (1570) for too few
// arguments, with drive_core::DomainIdentifiers::check's error for an unusable
// domain identifier (before anything changes), and NSFeatureUnsupportedError
// (3328) for an unknown command.
platform::Status run(const std::vector<std::string>& arguments);

// The lock that runs of the host tool on one domain hold for a whole command,
// in any process: DomainLocks/domain-<URL-safe Base64 of the identifier>.lock
// beside the domain registry. Waits at most platform::kDefaultLockTimeout,
// then fails with NSFileLockingError (255) naming the lock file.
platform::Result<std::unique_ptr<platform::FileLock>> lockDomain(const platform::DomainIdentifier& domain);

// Blocking forms of the manager's asynchronous calls.
platform::Status wait(const std::function<void(platform::FileProviderManager::Completion)>& body);
platform::Result<std::vector<platform::FileProviderDomain>> waitForDomains();
// The root container's user-visible folder; NSFileNoSuchFileError (4) when
// the manager gives neither a folder nor an error.
platform::Result<std::string> resolveUserVisibleRoot(platform::FileProviderManager& manager);

// Domain lifecycle.
platform::Status ensureDomain(const platform::FileProviderDomain& domain);
bool providerStorageNameIsStale(const platform::FileProviderDomain& registered);
platform::Status replaceLocalDomain(const platform::FileProviderDomain& domain, std::string_view reason);
platform::Status removeLocalDomain(const platform::FileProviderDomain& domain, std::string_view reason);
platform::Status reconnectDomain(const platform::FileProviderDomain& domain);
// An empty path signals the working set, any other the folder's identifier.
platform::Status signal(const platform::FileProviderDomain& domain, std::string_view path);

// Session configure (the session JSON read from standard input) and clear.
platform::Status configure(const platform::FileProviderDomain& domain);
// As configure, with the input already read. Input that is empty fails with
// NSFileProviderErrorNotAuthenticated (-1000), input over
// kMaxStandardInputBytes with NSFileReadTooLargeError (263), input that is not
// UTF-8 with NSFileReadInapplicableStringEncodingError (261); a decoding error
// names keys only, never a value. In all these cases nothing is changed. A
// stored session that cannot be read (damaged, not a regular file, too large)
// is logged and replaced as if there were none.
platform::Status configure(const platform::FileProviderDomain& domain, std::string_view input);
platform::Status clearSession(const platform::FileProviderDomain& domain);

// "status" and "open".
platform::Result<std::string> userVisibleRoot(const platform::FileProviderDomain& domain);
platform::Status openDrive(const platform::FileProviderDomain& domain);

}  // namespace DesktopDriveHost
