#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "drive_core/drive_enumeration_snapshot_store.h"
#include "file_provider/drive_api.h"
#include "file_provider/transfer_set.h"
#include "platform/file_provider_enumerator.h"

namespace file_provider {

// Enumerates the working set: the union of the current contents of every
// folder enumerated before (the snapshot store's tracked paths), as far as
// those folders are still reachable from the drive's top level. A tracked
// folder is listed only when it is the top level, or when a folder listed
// earlier in the same collection lists it with type "directory"; folders
// deleted, renamed or moved on the service drop out with everything below them
// without any request. The working set's snapshots live in the store under its
// reserved key.
//
// Threading: as DriveEnumerator. Within one collection the folders are listed
// one after another, parents first, since each listing decides which deeper
// folders are reachable.
class DriveWorkingSetEnumerator final : public platform::FileProviderEnumerator {
 public:
  DriveWorkingSetEnumerator(
      platform::DomainIdentifier domainIdentifier, std::shared_ptr<const DriveApi> api,
      drive_core::DriveEnumerationSnapshotStore& snapshots = drive_core::DriveEnumerationSnapshotStore::shared());

  // The whole working set in one batch, in ascending order of identifier text.
  void enumerateItems(std::shared_ptr<platform::EnumerationObserver> observer,
                      platform::EnumerationPage startPage) override;
  void enumerateChanges(std::shared_ptr<platform::ChangeObserver> observer, platform::SyncAnchor anchor) override;
  // The newest working-set anchor, or a freshly seeded one; never contacts the
  // service. Any failure gives absent.
  void currentSyncAnchor(std::function<void(std::optional<platform::SyncAnchor>)> completion) override;
  // Cancels the listings under way, and any asked for afterwards.
  void invalidate() override { fields_->transfers->cancelAll(); }

  struct Fields {
    platform::DomainIdentifier domainIdentifier;
    std::shared_ptr<const DriveApi> api;
    drive_core::DriveEnumerationSnapshotStore* snapshots;
    std::shared_ptr<TransferSet> transfers;
  };

 private:
  std::shared_ptr<const Fields> fields_;
};

}  // namespace file_provider
