#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drive_core/drive_enumeration_snapshot_store.h"
#include "file_provider/drive_api.h"
#include "file_provider/transfer_set.h"
#include "platform/file_provider_enumerator.h"

namespace file_provider {

// Enumerates one folder of the drive. It keeps no state of its own: each
// request lists the folder on the service and compares the listing with the
// snapshot of identifiers that the snapshot store recorded under an anchor;
// every successful listing is recorded as the folder's newest snapshot. So
// change detection is by identifier membership: an item renamed on the service
// shows as its old identifier deleted and its new identifier updated.
//
// Threading: each request posts one task to the shared executor and returns at
// once; the task continues on the service client's completion threads and ends
// with exactly one finishing call. Fields are fixed at construction and shared
// with running tasks, so a request outlives the enumerator that started it.
// Invalidating the enumerator cancels its listings under way (their requests
// finish with NSURLErrorCancelled) and any it is asked for afterwards.
class DriveEnumerator final : public platform::FileProviderEnumerator {
 public:
  // `snapshots` must outlive every request (the shared store lives as long as
  // the process).
  DriveEnumerator(
      platform::DomainIdentifier domainIdentifier, std::string path, std::shared_ptr<const DriveApi> api,
      drive_core::DriveEnumerationSnapshotStore& snapshots = drive_core::DriveEnumerationSnapshotStore::shared());

  const std::string& path() const { return fields_->path; }

  // The whole folder in one batch, whatever the page; records a snapshot.
  void enumerateItems(std::shared_ptr<platform::EnumerationObserver> observer,
                      platform::EnumerationPage startPage) override;
  // Every listed item as updated, then the anchored identifiers that are gone
  // as deleted, then the new anchor. An anchor the store does not hold ends
  // with NSFileProviderErrorSyncAnchorExpired and nothing else.
  void enumerateChanges(std::shared_ptr<platform::ChangeObserver> observer, platform::SyncAnchor anchor) override;
  // The folder's newest anchor; without one, the folder is listed and recorded.
  // Any failure gives absent.
  void currentSyncAnchor(std::function<void(std::optional<platform::SyncAnchor>)> completion) override;
  void invalidate() override { fields_->transfers->cancelAll(); }

  struct Fields {
    platform::DomainIdentifier domainIdentifier;
    std::string path;
    std::shared_ptr<const DriveApi> api;
    drive_core::DriveEnumerationSnapshotStore* snapshots;
    std::shared_ptr<TransferSet> transfers;
  };

 private:
  std::shared_ptr<const Fields> fields_;
};

}  // namespace file_provider
