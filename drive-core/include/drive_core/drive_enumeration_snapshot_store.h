#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/identifiers.h"
#include "platform/result.h"

namespace drive_core {

using ItemIdentifierSet = std::unordered_set<platform::ItemIdentifier>;

// Snapshots of the item identifiers each enumerated folder held when an anchor
// was handed out, persisted per domain in one JSON file
// (EnumerationSnapshots/<URL-safe Base64 of the domain, unpadded>.json under
// the support folder). Anchors are the UTF-8 bytes of random upper-case UUIDs.
//
// Failures: every operation fails with DomainIdentifiers::check's error for a
// domain identifier it refuses, before touching any file; with the support
// folder's error, the file system's error, or the decoder's error (its
// description naming the file) for a file that is not JSON, lacks a required
// key, or nests arrays and objects more than 256 deep; a failing operation
// leaves the file as it was. A missing file is no failure: it holds no
// snapshots.
//
// Threading: instance operations run one at a time (from their first step to
// their last); any thread may call them and blocks until its turn. Nothing is
// cached between operations: each reads the file afresh. Every write replaces
// the file atomically (owner-only: 0600 in a 0700 folder), and every
// read-modify-write (save, seedWorkingSetAnchor, removePersisted) holds the
// domain's lock file ("<file>.lock"), so saves of any number of stores and
// processes never lose one another's snapshots. A lock another holder keeps
// longer than platform::kDefaultLockTimeout fails the operation with
// NSFileLockingError (255). A write also removes the temporary files of
// writers that died before committing.
class DriveEnumerationSnapshotStore {
 public:
  // The largest snapshot file read: some four million identifiers over the
  // folders' histories. A larger file, and anything but a regular file, fails
  // every operation with the file system's error (NSFileReadTooLargeError,
  // NSFileReadUnknownError) until removePersisted.
  static constexpr std::size_t kMaxFileBytes = 256 * 1024 * 1024;

  // The reserved path key of the working set: NUL followed by "working-set".
  static const std::string& workingSetSnapshotPath;

  // explicitRootDirectory: the folder that holds the snapshot files; absent
  // means <support folder>/EnumerationSnapshots.
  explicit DriveEnumerationSnapshotStore(std::optional<std::string> explicitRootDirectory = std::nullopt);
  ~DriveEnumerationSnapshotStore();
  DriveEnumerationSnapshotStore(const DriveEnumerationSnapshotStore&) = delete;
  DriveEnumerationSnapshotStore& operator=(const DriveEnumerationSnapshotStore&) = delete;

  // The process-wide store, created on first use with the default root.
  static DriveEnumerationSnapshotStore& shared();

  // Records `identifiers` as the newest snapshot of `path` (at most 4 kept) and
  // returns its new anchor. A corrupt file fails the save and stays as it was.
  platform::Result<platform::SyncAnchor> save(const platform::DomainIdentifier& domain, std::string_view path,
                                              const ItemIdentifierSet& identifiers);
  // save() for identifier texts in any order, a repeated one counting once (a
  // folder's listing, without a set built from it). The texts need to live
  // only for the call.
  platform::Result<platform::SyncAnchor> saveTexts(const platform::DomainIdentifier& domain, std::string_view path,
                                                   std::vector<std::string_view> identifiers);
  // The identifiers recorded under `anchor` for `path`, or absent (also when
  // the anchor bytes are not UTF-8: the file is then not read at all).
  platform::Result<std::optional<ItemIdentifierSet>> identifiers(const platform::DomainIdentifier& domain,
                                                                 std::string_view path,
                                                                 const platform::SyncAnchor& anchor);
  // The anchor of the newest snapshot of `path`, or absent.
  platform::Result<std::optional<platform::SyncAnchor>> currentAnchor(const platform::DomainIdentifier& domain,
                                                                      std::string_view path);
  // Folder paths with snapshots, shallowest first, then in ascending text order.
  platform::Result<std::vector<std::string>> trackedPaths(const platform::DomainIdentifier& domain);
  // save() under the working-set key.
  platform::Result<platform::SyncAnchor> saveWorkingSet(const platform::DomainIdentifier& domain,
                                                        const ItemIdentifierSet& identifiers);
  // The working-set snapshot under `anchor`; failing that, when `anchor` is in
  // the history of any folder, the union of every folder's newest identifiers
  // (as they are now, not as they were at that anchor); otherwise absent.
  platform::Result<std::optional<ItemIdentifierSet>> workingSetIdentifiers(const platform::DomainIdentifier& domain,
                                                                           const platform::SyncAnchor& anchor);
  // The anchor of the newest working-set snapshot, or absent.
  platform::Result<std::optional<platform::SyncAnchor>> currentWorkingSetAnchor(
      const platform::DomainIdentifier& domain);
  // Saves the union of every folder's newest identifiers as a new working-set
  // snapshot and returns its anchor.
  platform::Result<platform::SyncAnchor> seedWorkingSetAnchor(const platform::DomainIdentifier& domain);

  // Removes the domain's file, and temporary files of writes cut short, from
  // `rootDirectory` (absent: the default root), under the domain's lock.
  // No file is success.
  static platform::Status removePersisted(const platform::DomainIdentifier& domain,
                                          const std::optional<std::string>& rootDirectory = std::nullopt);

  // The file name rule: URL-safe Base64 of the domain's UTF-8, no "=", + ".json".
  static std::string snapshotFileName(const platform::DomainIdentifier& domain);

 private:
  platform::Result<std::string> rootDirectory() const;
  platform::Result<std::string> filePath(const platform::DomainIdentifier& domain) const;

  struct Parser;  // the JSON parser's buffers, kept for the next operation
  class Steps;    // load and persist, run under mutex_

  std::optional<std::string> explicitRootDirectory_;
  std::mutex mutex_;                // held for the whole of each instance operation
  std::unique_ptr<Parser> parser_;  // guarded by mutex_
};

}  // namespace drive_core
