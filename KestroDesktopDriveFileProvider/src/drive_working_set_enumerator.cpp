/*
 * Builds the working set by listing the tracked folders one after another and merging their
 * entries into one sorted list. The tracked paths come from the snapshot store, and the completion
 * of each listing starts the next, until the finished list goes to the enumeration that asked for
 * it. That enumeration saves the identifiers as a snapshot and reports to its observer; changes
 * are found against the snapshot that the given anchor names. The work holds the shared fields,
 * not the enumerator, so it can outlast the enumerator.
 */
#include "file_provider/drive_working_set_enumerator.h"

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "drive_core/drive_paths.h"
#include "item_batches.h"
#include "platform/executor.h"

namespace file_provider {

namespace {

using Fields = DriveWorkingSetEnumerator::Fields;
using platform::Error;
using platform::Result;
using Done = std::function<void(Result<DriveItems>)>;

// The working values of one collection; only one step of it runs at a time,
// each started by the completion of the one before.
struct Collection {
  std::shared_ptr<const Fields> fields;
  std::vector<std::string> trackedPaths;
  std::size_t next = 0;
  // Holds the root at first and gains each folder that a listing shows. A tracked path found
  // nowhere in here is passed over.
  std::unordered_set<platform::ItemIdentifier> reachable{platform::ItemIdentifier::rootContainer()};
  // Keyed by identifier text, so the items come out in ascending order of it.
  std::map<std::string, std::shared_ptr<const DriveItem>> items;
  Done done;
};

// Starts at most one listing and returns; its completion calls this again. The captured pointer
// keeps the collection alive between the steps, and the loop goes round only to skip folders.
void collectStep(const std::shared_ptr<Collection>& c) {
  while (c->next < c->trackedPaths.size()) {
    const std::string& path = c->trackedPaths[c->next++];
    // A folder is listed only if an earlier listing showed it, so parents must come before their
    // children in trackedPaths. With "", "a" and "a/b" tracked, a root listing without "a" skips
    // "a", and then "a/b" as well. The root is exempt from the test.
    if (!path.empty() && !c->reachable.contains(drive_core::DrivePaths::identifier(path))) continue;
    c->fields->transfers->add(c->fields->api->list(path, [c](Result<std::vector<drive_core::DriveEntry>> listing) {
      // Returning without another step ends the chain, so done runs once.
      if (!listing) return c->done(platform::fail(std::move(listing).error()));
      for (auto& item : DriveItem::makeItems(std::move(*listing))) {
        auto identifier = item->itemIdentifier();
        // The identifier is copied into the set before the next line moves its text out; the two
        // lines cannot be swapped. If an identifier turns up twice, the later listing's item wins.
        if (item->entry().isDirectory()) c->reachable.insert(identifier);
        c->items.insert_or_assign(std::move(identifier.rawValue), std::move(item));
      }
      // The next step starts only after this folder's entries are merged, because it relies on the
      // reachable set being up to date.
      collectStep(c);
    }));
    return;
  }
  // Reached when no path is left. With nothing tracked at all, the result is an empty list and
  // counts as success.
  DriveItems items;
  items.reserve(c->items.size());
  for (auto& [identifier, item] : c->items) items.push_back(std::move(item));
  c->done(std::move(items));
}

// The working set's items, in ascending order of identifier text. A failed
// listing of any reachable folder fails the whole collection.
void collectItems(const std::shared_ptr<const Fields>& f, Done done) {
  auto tracked = f->snapshots->trackedPaths(f->domainIdentifier);
  if (!tracked) return done(platform::fail(std::move(tracked).error()));
  auto collection = std::make_shared<Collection>();
  collection->fields = f;
  collection->trackedPaths = std::move(*tracked);
  collection->done = std::move(done);
  collectStep(collection);
}

}  // namespace

// The snapshot store is kept as a plain pointer, so it must outlive the enumerator and any work
// still running.
DriveWorkingSetEnumerator::DriveWorkingSetEnumerator(platform::DomainIdentifier domainIdentifier,
                                                     std::shared_ptr<const DriveApi> api,
                                                     drive_core::DriveEnumerationSnapshotStore& snapshots)
    : fields_(std::make_shared<const Fields>(
          Fields{std::move(domainIdentifier), std::move(api), &snapshots, std::make_shared<TransferSet>()})) {}

void DriveWorkingSetEnumerator::enumerateItems(std::shared_ptr<platform::EnumerationObserver> observer,
                                               platform::EnumerationPage) {
  platform::Executor::shared().post([f = fields_, observer = std::move(observer)] {
    collectItems(f, [f, observer](Result<DriveItems> items) {
      if (!items) return observer->finishEnumeratingWithError(std::move(items).error());
      // The snapshot is saved before any item is reported, so a failed save gives the observer an
      // error and no items. The identifiers must also be read before the items are moved out
      // below.
      auto anchor = f->snapshots->saveWorkingSet(f->domainIdentifier, identifierSet(*items));
      if (!anchor) return observer->finishEnumeratingWithError(std::move(anchor).error());
      observer->didEnumerateItems(asItemList(std::move(*items)));
      observer->finishEnumeratingUpToPage(std::nullopt);
    });
  });
}

void DriveWorkingSetEnumerator::enumerateChanges(std::shared_ptr<platform::ChangeObserver> observer,
                                                 platform::SyncAnchor anchor) {
  platform::Executor::shared().post([f = fields_, observer = std::move(observer), anchor = std::move(anchor)] {
    auto previous = f->snapshots->workingSetIdentifiers(f->domainIdentifier, anchor);
    if (!previous) return observer->finishEnumeratingWithError(std::move(previous).error());
    // The read worked but the store has no snapshot for this anchor. The expired error tells the
    // system to enumerate from the start instead of asking for changes.
    if (!*previous)
      return observer->finishEnumeratingWithError(
          Error::fileProvider(platform::fileprovider_error::kSyncAnchorExpired));
    collectItems(f, [f, observer, previous = std::move(**previous)](Result<DriveItems> items) {
      if (!items) return observer->finishEnumeratingWithError(std::move(items).error());
      auto current = identifierSet(*items);
      // Only deletions are worked out by comparison; every current item is reported as updated.
      // With a, b and c before and b, c and d now, a is deleted and b, c and d are updated.
      auto deleted = deletedIdentifiers(previous, current);
      observer->didUpdateItems(asItemList(std::move(*items)));
      observer->didDeleteItemsWithIdentifiers(std::move(deleted));
      // The new anchor stands for the set just reported and is handed over only if saving
      // succeeds; otherwise the enumeration ends in an error and the observer gets no new anchor.
      auto next = f->snapshots->saveWorkingSet(f->domainIdentifier, current);
      if (!next) return observer->finishEnumeratingWithError(std::move(next).error());
      observer->finishEnumeratingChangesUpToSyncAnchor(std::move(*next), false);
    });
  });
}

void DriveWorkingSetEnumerator::currentSyncAnchor(std::function<void(std::optional<platform::SyncAnchor>)> completion) {
  platform::Executor::shared().post([f = fields_, completion = std::move(completion)] {
    // The outer result tells whether the read worked, the inner one whether an anchor is recorded.
    // If none is, the store seeds one without any folder being listed. Failures give no anchor,
    // since this completion has no place for an error.
    auto current = f->snapshots->currentWorkingSetAnchor(f->domainIdentifier);
    if (!current) return completion(std::nullopt);
    if (*current) return completion(std::move(**current));
    auto seeded = f->snapshots->seedWorkingSetAnchor(f->domainIdentifier);
    if (!seeded) return completion(std::nullopt);
    completion(std::move(*seeded));
  });
}

}  // namespace file_provider
