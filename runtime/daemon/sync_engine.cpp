#include "sync_engine.h"

#include <chrono>

#include "daemon_log.h"
#include "listing_filter.h"
#include "operation.h"

namespace fpd {

namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool isError(const platform::Error& error, std::int64_t code) {
  return error.is(platform::kFileProviderErrorDomain, code);
}

constexpr const char* kWorkingSetAnchorKey = "workingSetAnchor";

}  // namespace

class SyncEngine::FolderTurn {
 public:
  FolderTurn(SyncEngine& engine, std::uint64_t folder) : engine_(engine), folder_(folder) {
    std::unique_lock lock(engine_.busyMutex_);
    engine_.busyChanged_.wait(lock, [&] { return !engine_.busy_.contains(folder_); });
    engine_.busy_.insert(folder_);
  }
  ~FolderTurn() {
    {
      std::lock_guard lock(engine_.busyMutex_);
      engine_.busy_.erase(folder_);
    }
    engine_.busyChanged_.notify_all();
  }

 private:
  SyncEngine& engine_;
  std::uint64_t folder_;
};

SyncEngine::SyncEngine(std::string label, ExtensionClient& client, ItemStore& store, RemoteGate& gate,
                       const Settings& settings, ChangeSink changes, ErrorSink errors)
    : label_(std::move(label)),
      client_(client),
      store_(store),
      gate_(gate),
      settings_(settings),
      changes_(std::move(changes)),
      errors_(std::move(errors)) {}

SyncEngine::~SyncEngine() { stop(); }

void SyncEngine::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void SyncEngine::stop() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SyncEngine::signal(const std::string& containerIdentifier) {
  {
    std::lock_guard lock(queueMutex_);
    for (const auto& queued : queue_)
      if (queued == containerIdentifier) return;
    queue_.push_back(containerIdentifier);
  }
  queueChanged_.notify_all();
}

void SyncEngine::run() {
  auto nextPoll = std::chrono::steady_clock::now() + settings_.pollInterval;
  std::unique_lock lock(queueMutex_);
  while (!stopping_) {
    queueChanged_.wait_until(lock, nextPoll, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    std::string container;
    if (!queue_.empty()) {
      container = std::move(queue_.front());
      queue_.pop_front();
    } else {
      container = std::string(platform::kWorkingSetContainerItemIdentifier);
      nextPoll = std::chrono::steady_clock::now() + settings_.pollInterval;
    }
    lock.unlock();
    platform::Status status;
    if (platform::ItemIdentifier{container}.isWorkingSet()) {
      status = refreshWorkingSet();
    } else if (const auto record = store_.byIdentifier(container)) {
      if (record->item.isDirectory || record->inode == kRootInode) status = refreshFolder(record->inode);
    }
    if (!status) errors_(status.error(), "changes of " + container);
    lock.lock();
  }
}

platform::Status SyncEngine::remote(const std::function<platform::Status()>& call) { return gate_.run(call); }

void SyncEngine::apply(platform::Result<StoreChanges> changes) {
  if (!changes) {
    errors_(changes.error(), "item store");
    return;
  }
  if (!changes->empty() || !changes->droppedFiles.empty()) changes_(*changes);
}

platform::Status SyncEngine::forgetIfGone(std::uint64_t folder, const std::string& identifier,
                                          const platform::Error& error) {
  bool gone = isError(error, platform::fileprovider_error::kNoSuchItem);
  // A refusal of the service (not unreachable, not unauthenticated) may be a
  // folder that no longer exists: the item request says.
  if (!gone && error.domain == platform::kCocoaErrorDomain) {
    const auto item = client_.item(platform::ItemIdentifier{identifier});
    gone = !item && isError(item.error(), platform::fileprovider_error::kNoSuchItem);
  }
  if (!gone || folder == kRootInode) return platform::fail(error);
  logLine(label_ + ": " + identifier + " is gone on the service; forgotten");
  apply(store_.forget(folder));
  return platform::fail(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
}

platform::Status SyncEngine::listFolder(std::uint64_t folder, const std::string& identifier) {
  return remote([&]() -> platform::Status {
    const std::uint64_t since = store_.sequence();
    auto listing = client_.enumerateItems(platform::ItemIdentifier{identifier});
    if (!listing) return forgetIfGone(folder, identifier, listing.error());
    std::vector<ReportedItem> items;
    items.reserve(listing->items.size());
    for (const auto& item : listing->items) items.push_back(reportedItem(*item));
    listing->items.clear();
    listing->items.shrink_to_fit();
    apply(store_.replaceListing(folder, acceptedEntries(std::move(items), identifier, label_), listing->anchor,
                                nowSeconds(), since));
    return platform::ok();
  });
}

platform::Status SyncEngine::ensureListed(std::uint64_t folder) {
  if (store_.folder(folder).listed) return platform::ok();
  FolderTurn turn(*this, folder);
  if (store_.folder(folder).listed) return platform::ok();
  const auto record = store_.item(folder);
  if (!record) return platform::fail(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
  if (isProvisional(record->item.identifier)) return platform::ok();
  return listFolder(folder, record->item.identifier);
}

platform::Status SyncEngine::refreshIfStale(std::uint64_t folder) {
  const FolderState state = store_.folder(folder);
  if (!state.listed) return ensureListed(folder);
  if (nowSeconds() - state.listedAt < settings_.listingTtl.count()) return platform::ok();
  const auto record = store_.item(folder);
  if (!record) return platform::fail(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
  // Touched first, so that the opens until the answer ask nothing more; when
  // the request fails the next attempt waits another time to live.
  (void)store_.touchFolder(folder, nowSeconds());
  signal(record->item.identifier);
  return platform::ok();
}

platform::Status SyncEngine::refreshFolder(std::uint64_t folder) {
  FolderTurn turn(*this, folder);
  return changesOfFolder(folder);
}

platform::Status SyncEngine::changesOfFolder(std::uint64_t folder) {
  const auto record = store_.item(folder);
  if (!record) return platform::fail(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
  // A folder made here and not yet on the service: the store is its listing.
  if (isProvisional(record->item.identifier)) return platform::ok();
  const FolderState state = store_.folder(folder);
  if (!state.listed || state.anchor.empty()) return listFolder(folder, record->item.identifier);
  bool expired = false;
  auto status = remote([&]() -> platform::Status {
    const std::uint64_t since = store_.sequence();
    auto changes = client_.enumerateChanges(platform::ItemIdentifier{record->item.identifier}, state.anchor);
    if (!changes) {
      if (isError(changes.error(), platform::fileprovider_error::kSyncAnchorExpired)) {
        expired = true;
        return platform::ok();
      }
      return forgetIfGone(folder, record->item.identifier, changes.error());
    }
    std::vector<ItemStore::ChangeBatch> batches;
    for (auto& event : changes->events) {
      ItemStore::ChangeBatch batch;
      for (const auto& item : event.updates) {
        ReportedItem reported = reportedItem(*item);
        if (const auto problem = entryProblem(reported, reported.parentIdentifier); !problem.empty()) {
          logLine(label_ + ": left out " + reported.identifier + ": " + problem);
          continue;
        }
        batch.updates.push_back(std::move(reported));
      }
      for (const auto& identifier : event.deletions) batch.deletions.push_back(identifier.rawValue);
      batches.push_back(std::move(batch));
    }
    // The anchor moves with the changes, in one transaction: a change the
    // store could not take is asked for again next time.
    auto applied = store_.applyChanges(batches, {folder, "", changes->anchor, nowSeconds()}, since);
    if (!applied) return platform::fail(applied.error());
    apply(std::move(applied));
    return platform::ok();
  });
  if (status && expired) {
    logLine(label_ + ": anchor of " + record->item.identifier + " expired; listing it again");
    return listFolder(folder, record->item.identifier);
  }
  return status;
}

platform::Status SyncEngine::refreshWorkingSet() {
  const auto workingSet = platform::ItemIdentifier::workingSet();
  const std::string anchor = store_.meta(kWorkingSetAnchorKey);
  bool expired = anchor.empty();
  auto status = remote([&]() -> platform::Status {
    if (expired) return platform::ok();
    const std::uint64_t since = store_.sequence();
    auto changes = client_.enumerateChanges(workingSet, anchor);
    if (!changes) {
      if (!isError(changes.error(), platform::fileprovider_error::kSyncAnchorExpired))
        return platform::fail(changes.error());
      expired = true;
      return platform::ok();
    }
    std::vector<ItemStore::ChangeBatch> batches;
    for (auto& event : changes->events) {
      ItemStore::ChangeBatch batch;
      for (const auto& item : event.updates) {
        ReportedItem reported = reportedItem(*item);
        if (entryProblem(reported, reported.parentIdentifier).empty()) batch.updates.push_back(std::move(reported));
      }
      for (const auto& identifier : event.deletions) batch.deletions.push_back(identifier.rawValue);
      batches.push_back(std::move(batch));
    }
    auto applied = store_.applyChanges(batches, {0, kWorkingSetAnchorKey, changes->anchor, 0}, since);
    if (!applied) return platform::fail(applied.error());
    apply(std::move(applied));
    return platform::ok();
  });
  if (!status || !expired) return status;
  // No usable anchor: take the current one, then bring every listed folder up
  // to date on its own anchor.
  KESTRO_CHECK(remote([&]() -> platform::Status {
    const std::string current = KESTRO_TRY(client_.currentAnchor(workingSet));
    return store_.setMeta(kWorkingSetAnchorKey, current);
  }));
  for (const std::uint64_t folder : store_.listedFolders()) {
    if (auto refreshed = refreshFolder(folder); !refreshed) errors_(refreshed.error(), "refreshing a folder");
  }
  return platform::ok();
}

}  // namespace fpd
