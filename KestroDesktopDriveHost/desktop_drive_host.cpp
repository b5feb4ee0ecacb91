/*
 * Runs one command on one file provider domain and turns its result into an exit code and a line
 * of text. The arguments are checked, a lock for the domain is taken, and the command is
 * dispatched. The manager answers through completions, which small helpers turn into blocking
 * results, so each step starts after the one before has answered. The lasting state lies outside
 * the process, in the domain registry, the stored session and the enumeration snapshots, and the
 * commands change these in a fixed order. A step that fails usually ends the command there, with
 * the earlier steps left done.
 */
#include "desktop_drive_host.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "desktop_session_keychain_command.h"
#include "drive_core/domain_identifiers.h"
#include "drive_core/drive_config_store.h"
#include "drive_core/drive_enumeration_snapshot_store.h"
#include "drive_core/drive_paths.h"
#include "drive_core/drive_session_config.h"
#include "platform/bundle.h"
#include "platform/encoding.h"
#include "platform/file_system.h"
#include "platform/handoff.h"
#include "platform/standard_streams.h"
#include "platform/workspace.h"
#include "printable_path.h"

namespace DesktopDriveHost {

using platform::Error;
using platform::fail;
using platform::FileProviderDomain;
using platform::FileProviderManager;
using platform::Result;
using platform::Status;

namespace {

// Any identifier gives one file name.
std::string lockFileName(const platform::DomainIdentifier& domain) {
  // The base64url alphabet has no "/" and no ".", so an identifier such as "a/b" cannot lead out
  // of the lock folder, and different identifiers give different names.
  return "domain-" + platform::base64UrlEncodeUnpadded(domain.rawValue) + ".lock";
}

// The session configure replaces, or none. A session file the store cannot
// read (damaged, not a regular file, too large) would fail every later
// configure; it is removed and counts as none, as on a first configure, since
// whose account it held cannot be told. The store's read has logged why.
Result<std::optional<drive_core::DriveSessionConfig>> storedSessionToReplace(const FileProviderDomain& domain) {
  namespace store = drive_core::DriveConfigStore;
  // The folder's own failures are not the file's: they fail configure.
  (void)KESTRO_TRY(store::filePath(domain.identifier, false));
  auto stored = store::readIfPresent(domain.identifier);
  if (stored) return std::move(*stored);
  store::logger().error("The stored session of " + domain.identifier.rawValue + " could not be read (" +
                        stored.error().localizedDescriptionText() + "); configure replaces it.");
  // If the file cannot be removed either, configure fails here, before the domain is touched or
  // the new session is written.
  KESTRO_CHECK(store::remove(domain.identifier));
  return std::optional<drive_core::DriveSessionConfig>();
}

}  // namespace

// Gives 0 for success and 1 for any failure, whichever command it came from. A failure to write
// the error line is ignored, since the exit code still tells of the error.
int main(const std::vector<std::string>& arguments) {
  const Status status = run(arguments);
  if (status) return 0;
  // The error line is the only output of a failed run.
  (void)platform::StandardStreams::writeError(status.error().description() + "\n");
  return 1;
}

// Takes the command, the domain identifier and the display name, in that order, and for signal an
// optional path.
Status run(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return fail(Error::cocoa(platform::cocoa_error::kValidationMissingMandatoryProperty));
  // Tried before the count check and the domain lock, so a command handled here may have fewer
  // than three arguments and does not wait for runs on a domain.
  if (KESTRO_TRY(DesktopSessionKeychainCommand::runIfSupported(arguments))) return platform::ok();
  if (arguments.size() < 3) return fail(Error::cocoa(platform::cocoa_error::kValidationMissingMandatoryProperty));

  // The record is built fresh from the command line; it is never looked up.
  const FileProviderDomain domain{platform::DomainIdentifier{arguments[1]}, arguments[2]};
  // An identifier that cannot name the domain's files fails before the domain
  // is registered or anything is created for it.
  KESTRO_CHECK(drive_core::DomainIdentifiers::check(domain.identifier));
  const std::string& command = arguments[0];
  // Each command checks the domain's state and then changes it in several
  // steps; a second run on the same domain waits until the first is done.
  const auto domainLock = KESTRO_TRY(lockDomain(domain.identifier));
  // The lock stays in scope until the command returns, output included. It depends on the
  // identifier alone, so two runs that give different display names for one domain still exclude
  // each other.
  if (command == "ensure") return ensureDomain(domain);
  if (command == "configure") return configure(domain);
  if (command == "clear") return clearSession(domain);
  if (command == "open") return openDrive(domain);
  if (command == "status") {
    const std::string root = KESTRO_TRY(userVisibleRoot(domain));
    return platform::StandardStreams::writeOutput(printablePath(root) + "\n");
  }
  // Without a fourth argument the path is empty. The temporary string lives until the call has
  // returned, which is as long as the string_view parameter needs it.
  if (command == "signal") return signal(domain, arguments.size() > 3 ? arguments[3] : std::string());
  // An unknown command is refused only after the lock was taken, so it too may wait for another
  // run.
  return fail(Error::cocoa(platform::cocoa_error::kFeatureUnsupported));
}

// The locks lie in a folder beside the registry, so runs that share a registry share the locks: a
// registry at /r/domains puts them in /r/DomainLocks. Mode 0700 gives access to the owner alone.
Result<std::unique_ptr<platform::FileLock>> lockDomain(const platform::DomainIdentifier& domain) {
  auto& files = platform::FileSystem::standard();
  const std::string registry = KESTRO_TRY(FileProviderManager::registryPath());
  const std::string folder =
      platform::appendPathComponent(platform::deletingLastPathComponent(registry), "DomainLocks");
  KESTRO_CHECK(files.createDirectories(folder, 0700));
  return files.lockFile(platform::appendPathComponent(folder, lockFileName(domain)));
}

// Makes a completion-style call blocking: `body` starts the call with a completion that delivers
// into the handoff, and this thread waits there. `body` must see that the completion gets called,
// as the result comes from nowhere else. It runs before this function returns, so the callers'
// lambdas may capture by reference. The completion shares ownership of the handoff, which
// therefore stays alive for whichever side finishes last.
Status wait(const std::function<void(FileProviderManager::Completion)>& body) {
  auto handoff = std::make_shared<platform::Handoff<std::optional<Error>>>();
  body([handoff](std::optional<Error> error) { handoff->deliver(std::move(error)); });
  if (auto error = handoff->wait()) return fail(std::move(*error));
  return platform::ok();
}

Result<std::vector<FileProviderDomain>> waitForDomains() {
  auto handoff = std::make_shared<platform::Handoff<Result<std::vector<FileProviderDomain>>>>();
  FileProviderManager::getDomains(
      [handoff](Result<std::vector<FileProviderDomain>> domains) { handoff->deliver(std::move(domains)); });
  return handoff->wait();
}

// A path wins even if an error comes with it. With neither, the result is a no-such-file error, so
// success always carries a path.
Result<std::string> resolveUserVisibleRoot(FileProviderManager& manager) {
  auto handoff = std::make_shared<platform::Handoff<Result<std::string>>>();
  manager.getUserVisibleURL(
      platform::ItemIdentifier::rootContainer(), [handoff](std::optional<std::string> url, std::optional<Error> error) {
        if (url) return handoff->deliver(std::move(*url));
        handoff->deliver(fail(error ? std::move(*error) : Error::cocoa(platform::cocoa_error::kFileNoSuchFile)));
      });
  return handoff->wait();
}

// Finds the domain by identifier only. An unregistered one is added, one with another display name
// or a stale storage name is removed and added again, and otherwise nothing changes. For example,
// a domain registered as "A" and requested as "B" is replaced.
Status ensureDomain(const FileProviderDomain& domain) {
  const auto registered = KESTRO_TRY(waitForDomains());
  const auto match = std::find_if(registered.begin(), registered.end(),
                                  [&](const FileProviderDomain& d) { return d.identifier == domain.identifier; });
  if (match == registered.end()) {
    return wait([&](FileProviderManager::Completion done) { FileProviderManager::addDomain(domain, std::move(done)); });
  }
  // The storage name needs a query to the manager, which is skipped when the display names already
  // differ.
  const bool needsReplacing = match->displayName != domain.displayName || providerStorageNameIsStale(*match);
  // A stale storage name is reported with the display name reason too.
  if (needsReplacing) return replaceLocalDomain(domain, kDisplayNameChangedReason);
  return platform::ok();
}

// The root folder's name must start with the current provider name and a hyphen: for provider "P",
// "/m/P-Drive" is current and "/m/Q-Drive" is stale. When the root cannot be found out the answer
// is false, so a domain is not replaced on a mere doubt.
bool providerStorageNameIsStale(const FileProviderDomain& registered) {
  const auto manager = FileProviderManager::managerForDomain(registered);
  if (!manager) return false;
  const auto root = resolveUserVisibleRoot(*manager);
  if (!root) return false;
  return !platform::lastPathComponent(*root).starts_with(FileProviderManager::currentProviderName() + "-");
}

// If the final add fails, the domain is left unregistered, and the next ensureDomain adds it.
Status replaceLocalDomain(const FileProviderDomain& domain, std::string_view reason) {
  using drive_core::DriveEnumerationSnapshotStore;
  KESTRO_CHECK(DriveEnumerationSnapshotStore::removePersisted(domain.identifier, std::nullopt));
  KESTRO_CHECK(removeLocalDomain(domain, reason));
  // Removed a second time because snapshots may be saved while the domain is still registered, and
  // the new domain has the same identifier and would find them.
  KESTRO_CHECK(DriveEnumerationSnapshotStore::removePersisted(domain.identifier, std::nullopt));
  return wait([&](FileProviderManager::Completion done) { FileProviderManager::addDomain(domain, std::move(done)); });
}

// A domain that is not registered counts as removed, so clearing twice succeeds.
Status removeLocalDomain(const FileProviderDomain& domain, std::string_view reason) {
  const auto registered = KESTRO_TRY(waitForDomains());
  const auto match = std::find_if(registered.begin(), registered.end(),
                                  [&](const FileProviderDomain& d) { return d.identifier == domain.identifier; });
  if (match == registered.end()) return platform::ok();
  if (const auto manager = FileProviderManager::managerForDomain(*match)) {
    // A failed disconnect must not keep the domain from being removed.
    (void)wait(
        [&](FileProviderManager::Completion done) { manager->disconnect(std::string(reason), std::move(done)); });
  }
  // The registered record is the one removed, since the caller's may carry a different display
  // name.
  const FileProviderDomain found = *match;
  return wait([&](FileProviderManager::Completion done) { FileProviderManager::removeDomain(found, std::move(done)); });
}

// Here a missing manager is an error, whereas removeLocalDomain just skips the disconnect.
Status reconnectDomain(const FileProviderDomain& domain) {
  const auto manager = FileProviderManager::managerForDomain(domain);
  if (!manager) return fail(Error::cocoa(platform::cocoa_error::kFileNoSuchFile));
  return wait([&](FileProviderManager::Completion done) { manager->reconnect(std::move(done)); });
}

Status signal(const FileProviderDomain& domain, std::string_view path) {
  const auto manager = FileProviderManager::managerForDomain(domain);
  if (!manager) return fail(Error::cocoa(platform::cocoa_error::kFileNoSuchFile));
  // An empty path always means the working set, never the root container.
  const platform::ItemIdentifier container =
      path.empty() ? platform::ItemIdentifier::workingSet() : drive_core::DrivePaths::identifier(path);
  return wait([&](FileProviderManager::Completion done) { manager->signalEnumerator(container, std::move(done)); });
}

Status configure(const FileProviderDomain& domain) {
  const std::string input = KESTRO_TRY(platform::StandardStreams::readInputToEnd(kMaxStandardInputBytes));
  // The overload checks the size again and does not rely on the limit given to the read.
  return configure(domain, input);
}

// The input passes all its checks before anything stored is changed. Then the domain is brought in
// line, the session written, the domain reconnected and the working set signalled.
Status configure(const FileProviderDomain& domain, std::string_view input) {
  if (input.empty()) {
    return fail(Error::fileProvider(platform::fileprovider_error::kNotAuthenticated));
  }
  if (input.size() > kMaxStandardInputBytes) {
    return fail(Error::cocoa(
        platform::cocoa_error::kFileReadTooLarge,
        "The session on standard input is larger than " + std::to_string(kMaxStandardInputBytes) + " bytes."));
  }
  if (!platform::isValidUtf8(input)) {
    return fail(Error::cocoa(platform::cocoa_error::kFileReadInapplicableStringEncoding,
                             "The session on standard input is not UTF-8 text."));
  }
  // The decoder's errors name keys, never values: the session holds secrets.
  const drive_core::DriveSessionConfig session = KESTRO_TRY(drive_core::DriveSessionConfig::decode(input));
  KESTRO_CHECK(session.checkHeaderLimits());
  const auto stored = KESTRO_TRY(storedSessionToReplace(domain));

  // Without a stored session both flags are false and ensureDomain runs. A stored user a at
  // structure 1 and a new user a at structure 2 set only the second flag. If both are set, the
  // account is the reason given.
  const bool accountChanged = stored && stored->userId != session.userId;
  const bool structureChanged = stored && stored->structureVersion != session.structureVersion;
  if (accountChanged || structureChanged) {
    // The old session goes first, so a replacement that fails partway leaves no session of the
    // earlier account or structure behind.
    KESTRO_CHECK(drive_core::DriveConfigStore::remove(domain.identifier));
    KESTRO_CHECK(replaceLocalDomain(domain, accountChanged ? kAccountChangedReason : kStructureChangedReason));
  } else {
    KESTRO_CHECK(ensureDomain(domain));
  }
  // Under the domain lock no other run is writing: any temporary session file
  // is a killed run's, and holds a token.
  KESTRO_CHECK(drive_core::DriveConfigStore::removeAbandonedWrites(domain.identifier));
  // Written before the reconnect, so that the new session is in place when the domain is connected
  // again.
  KESTRO_CHECK(drive_core::DriveConfigStore::write(session, domain.identifier));
  KESTRO_CHECK(reconnectDomain(domain));
  return signal(domain, "");
}

// The session and its temporary files go first, so a failure in the later steps leaves no token
// stored. The snapshots are removed on both sides of the domain's removal, as in
// replaceLocalDomain.
Status clearSession(const FileProviderDomain& domain) {
  using drive_core::DriveEnumerationSnapshotStore;
  KESTRO_CHECK(drive_core::DriveConfigStore::remove(domain.identifier));
  KESTRO_CHECK(drive_core::DriveConfigStore::removeAbandonedWrites(domain.identifier));
  KESTRO_CHECK(DriveEnumerationSnapshotStore::removePersisted(domain.identifier, std::nullopt));
  KESTRO_CHECK(removeLocalDomain(domain, kSessionClosedReason));
  return DriveEnumerationSnapshotStore::removePersisted(domain.identifier, std::nullopt);
}

// Asking for the root is not a pure query: ensureDomain may register or replace the domain first,
// so the status and open commands can do so too.
Result<std::string> userVisibleRoot(const FileProviderDomain& domain) {
  KESTRO_CHECK(ensureDomain(domain));
  const auto manager = FileProviderManager::managerForDomain(domain);
  if (!manager) return fail(Error::cocoa(platform::cocoa_error::kFileNoSuchFile));
  return resolveUserVisibleRoot(*manager);
}

// The path is printed only once the folder has been opened; a refusal returns an error and prints
// no path.
Status openDrive(const FileProviderDomain& domain) {
  const std::string root = KESTRO_TRY(userVisibleRoot(domain));
  if (!platform::Workspace::openPath(root)) {
    return fail(Error::cocoa(platform::cocoa_error::kFileReadNoPermission));
  }
  return platform::StandardStreams::writeOutput(printablePath(root) + "\n");
}

}  // namespace DesktopDriveHost
