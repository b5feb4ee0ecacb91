#include "file_provider/drive_enumerator.h"

#include "item_batches.h"
#include "platform/executor.h"

namespace file_provider {

namespace {

using Fields = DriveEnumerator::Fields;
using platform::Error;
using platform::Result;

// Lists the folder and turns the listing into items, in the service's order.
void listItems(const std::shared_ptr<const Fields>& f, std::function<void(Result<DriveItems>)> done) {
  f->api->list(f->path, [done = std::move(done)](Result<std::vector<drive_core::DriveEntry>> listing) {
    if (!listing) return done(platform::fail(std::move(listing).error()));
    done(DriveItem::makeItems(std::move(*listing)));
  });
}

}  // namespace

DriveEnumerator::DriveEnumerator(platform::DomainIdentifier domainIdentifier, std::string path,
                                 std::shared_ptr<const DriveApi> api,
                                 drive_core::DriveEnumerationSnapshotStore& snapshots)
    : fields_(std::make_shared<const Fields>(
          Fields{std::move(domainIdentifier), std::move(path), std::move(api), &snapshots})) {}

void DriveEnumerator::enumerateItems(std::shared_ptr<platform::EnumerationObserver> observer,
                                     platform::EnumerationPage) {
  platform::Executor::shared().post([f = fields_, observer = std::move(observer)] {
    listItems(f, [f, observer](Result<DriveItems> items) {
      if (!items) return observer->finishEnumeratingWithError(std::move(items).error());
      auto anchor = f->snapshots->save(f->domainIdentifier, f->path, identifierSet(*items));
      if (!anchor) return observer->finishEnumeratingWithError(std::move(anchor).error());
      observer->didEnumerateItems(asItemList(std::move(*items)));
      observer->finishEnumeratingUpToPage(std::nullopt);
    });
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
    listItems(f, [f, observer, previous = std::move(**previous)](Result<DriveItems> items) {
      if (!items) return observer->finishEnumeratingWithError(std::move(items).error());
      auto current = identifierSet(*items);
      auto deleted = deletedIdentifiers(previous, current);
      observer->didUpdateItems(asItemList(std::move(*items)));
      observer->didDeleteItemsWithIdentifiers(std::move(deleted));
      auto next = f->snapshots->save(f->domainIdentifier, f->path, current);
      if (!next) return observer->finishEnumeratingWithError(std::move(next).error());
      observer->finishEnumeratingChangesUpToSyncAnchor(std::move(*next), false);
    });
  });
}

void DriveEnumerator::currentSyncAnchor(std::function<void(std::optional<platform::SyncAnchor>)> completion) {
  platform::Executor::shared().post([f = fields_, completion = std::move(completion)] {
    auto recorded = f->snapshots->currentAnchor(f->domainIdentifier, f->path);
    if (!recorded) return completion(std::nullopt);
    if (*recorded) return completion(std::move(**recorded));
    listItems(f, [f, completion](Result<DriveItems> items) {
      if (!items) return completion(std::nullopt);
      auto anchor = f->snapshots->save(f->domainIdentifier, f->path, identifierSet(*items));
      if (!anchor) return completion(std::nullopt);
      completion(std::move(*anchor));
    });
  });
}

}  // namespace file_provider
