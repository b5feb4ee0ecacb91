#include "file_provider/drive_enumerator.h"

#include "item_batches.h"
#include "platform/executor.h"

namespace file_provider {

namespace {

using Fields = DriveEnumerator::Fields;
using platform::Error;
using platform::Result;
using Listing = std::vector<drive_core::DriveEntry>;

}  // namespace

// A large folder's listing, its items and its identifier set are each in
// proportion to the folder, and so is the snapshot store's work on a save: the
// requests below build each of them only when needed and drop it as soon as it
// is no longer needed, so that they do not all live at once.

DriveEnumerator::DriveEnumerator(platform::DomainIdentifier domainIdentifier, std::string path,
                                 std::shared_ptr<const DriveApi> api,
                                 drive_core::DriveEnumerationSnapshotStore& snapshots)
    : fields_(std::make_shared<const Fields>(Fields{std::move(domainIdentifier), std::move(path), std::move(api),
                                                    &snapshots, std::make_shared<TransferSet>()})) {}

void DriveEnumerator::enumerateItems(std::shared_ptr<platform::EnumerationObserver> observer,
                                     platform::EnumerationPage) {
  platform::Executor::shared().post([f = fields_, observer = std::move(observer)] {
    f->transfers->add(f->api->list(f->path, [f, observer](Result<Listing> listing) {
      if (!listing) return observer->finishEnumeratingWithError(std::move(listing).error());
      // The identifiers are gone before the items are made.
      if (auto anchor = f->snapshots->saveTexts(f->domainIdentifier, f->path, views(identifierTexts(*listing)));
          !anchor)
        return observer->finishEnumeratingWithError(std::move(anchor).error());
      observer->didEnumerateItems(asItemList(DriveItem::makeItems(std::move(*listing))));
      observer->finishEnumeratingUpToPage(std::nullopt);
    }));
  });
}

void DriveEnumerator::enumerateChanges(std::shared_ptr<platform::ChangeObserver> observer,
                                       platform::SyncAnchor anchor) {
  platform::Executor::shared().post([f = fields_, observer = std::move(observer), anchor = std::move(anchor)] {
    auto previous = f->snapshots->identifiers(f->domainIdentifier, f->path, anchor);
    if (!previous) return observer->finishEnumeratingWithError(std::move(previous).error());
    if (!*previous)
      return observer->finishEnumeratingWithError(
          Error::fileProvider(platform::fileprovider_error::kSyncAnchorExpired));
    auto before = std::make_shared<drive_core::ItemIdentifierSet>(std::move(**previous));
    f->transfers->add(f->api->list(f->path, [f, observer, before](Result<Listing> listing) {
      if (!listing) return observer->finishEnumeratingWithError(std::move(listing).error());
      auto current = identifierSet(*listing);
      auto deleted = deletedIdentifiers(*before, current);
      before->clear();
      // The listing is handed over with its items and is gone before the save.
      observer->didUpdateItems(asItemList(DriveItem::makeItems(std::move(*listing))));
      observer->didDeleteItemsWithIdentifiers(std::move(deleted));
      auto next = f->snapshots->save(f->domainIdentifier, f->path, current);
      if (!next) return observer->finishEnumeratingWithError(std::move(next).error());
      observer->finishEnumeratingChangesUpToSyncAnchor(std::move(*next), false);
    }));
  });
}

void DriveEnumerator::currentSyncAnchor(std::function<void(std::optional<platform::SyncAnchor>)> completion) {
  platform::Executor::shared().post([f = fields_, completion = std::move(completion)] {
    auto recorded = f->snapshots->currentAnchor(f->domainIdentifier, f->path);
    if (!recorded) return completion(std::nullopt);
    if (*recorded) return completion(std::move(**recorded));
    f->transfers->add(f->api->list(f->path, [f, completion](Result<Listing> listing) {
      if (!listing) return completion(std::nullopt);
      auto current = identifierSet(*listing);
      *listing = {};
      auto anchor = f->snapshots->save(f->domainIdentifier, f->path, current);
      if (!anchor) return completion(std::nullopt);
      completion(std::move(*anchor));
    }));
  });
}

}  // namespace file_provider
