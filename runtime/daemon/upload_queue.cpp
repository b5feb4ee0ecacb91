#include "upload_queue.h"

#include <algorithm>
#include <unordered_set>

#include "daemon_log.h"
#include "drive_core/drive_paths.h"
#include "errno_mapping.h"
#include "item_template.h"
#include "listing_filter.h"

namespace fpd {

namespace {

namespace fe = platform::fileprovider_error;

bool changesShape(const Operation& op) {
  return op.isDirectory || op.kind == OperationKind::kDelete ||
         (op.kind == OperationKind::kModify && (op.fields & kLocationField));
}

// An answer the extension could not read (not JSON, not the envelope it
// expects): a proxy's page or a cut body says nothing about the request, so
// it is tried again like a lost connection.
bool unreadableAnswer(const platform::Error& error) {
  namespace ce = platform::cocoa_error;
  return error.domain == platform::kCocoaErrorDomain &&
         (error.code == ce::kPropertyListReadCorrupt || error.code == ce::kCoderReadCorrupt ||
          error.code == ce::kCoderValueNotFound);
}

// A refusal the service will repeat: the request itself is wrong for it (a
// name, a folder's rules, an existing destination).
bool permanent(const platform::Error& error) {
  return error.domain == platform::kCocoaErrorDomain && !unreadableAnswer(error);
}

constexpr auto movedChild = movedChildIdentifier;

// The longest an idle worker waits before it reads the journal again.
constexpr std::chrono::milliseconds kLongestIdle{1000};

}  // namespace

std::string movedChildIdentifier(const std::string& oldFolder, const std::string& newFolder, const std::string& child) {
  const auto from = drive_core::DrivePaths::path({oldFolder});
  const auto to = drive_core::DrivePaths::path({newFolder});
  const auto path = drive_core::DrivePaths::path({child});
  if (!from || !to || !path || !path->starts_with(*from + "/")) return child;
  return drive_core::DrivePaths::identifier(*to + path->substr(from->size())).rawValue;
}

std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::milliseconds UploadQueue::backoff(int attempts) {
  const int doublings = std::clamp(attempts - 1, 0, 6);
  return std::min(std::chrono::milliseconds(500L << doublings), std::chrono::milliseconds(30000));
}

UploadQueue::UploadQueue(std::string label, ExtensionClient& client, ItemStore& store, RemoteGate& gate,
                         StagingArea& staging, UploadHost& host, int parallel)
    : label_(std::move(label)),
      client_(client),
      store_(store),
      gate_(gate),
      staging_(staging),
      host_(host),
      parallel_(std::max(parallel, 1)) {}

UploadQueue::~UploadQueue() { stop(); }

void UploadQueue::start() {
  std::lock_guard lock(mutex_);
  if (!workers_.empty()) return;
  for (int i = 0; i < parallel_; ++i) workers_.emplace_back([this] { work(); });
}

void UploadQueue::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  changed_.notify_all();
  for (auto& worker : workers) worker.join();
}

void UploadQueue::wake(std::int64_t due) {
  if (due - nowMilliseconds() >= kLongestIdle.count()) return;
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  changed_.notify_all();
}

bool UploadQueue::drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (store_.operationCount() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void UploadQueue::work() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::uint64_t seen = wakes_;
    lock.unlock();
    std::chrono::milliseconds wait = kLongestIdle;
    auto op = pick(wait);
    if (op) {
      send(*op);
      lock.lock();
      inFlight_.erase(op->id);
      ++wakes_;
      changed_.notify_all();
      continue;
    }
    lock.lock();
    changed_.wait_for(lock, wait, [&] { return stopping_ || wakes_ != seen; });
  }
}

std::optional<Operation> UploadQueue::pick(std::chrono::milliseconds& wait) {
  if (gate_.refusal()) return std::nullopt;  // woken when a session is configured again
  const auto operations = store_.operations();
  const std::int64_t now = nowMilliseconds();
  std::lock_guard lock(mutex_);
  std::unordered_set<std::uint64_t> earlierItems;
  bool earlierShape = false;  // an unfinished shape change comes before
  bool earlierAnything = false;
  for (const auto& op : operations) {
    if (op.state == OperationState::kFailed) continue;
    const bool mine = changesShape(op);
    const bool ready = op.state == OperationState::kQueued && !inFlight_.contains(op.id);
    if (ready && !earlierShape && !earlierItems.contains(op.inode) && (!mine || !earlierAnything)) {
      if (op.nextTryMs <= now) {
        inFlight_.insert(op.id);
        return op;
      }
      wait = std::min(wait, std::chrono::milliseconds(op.nextTryMs - now));
    }
    earlierItems.insert(op.inode);
    // An open file does not hold up the tree: its create goes after its close.
    if (op.state != OperationState::kHeld) {
      earlierAnything = true;
      earlierShape |= mine;
    }
  }
  wait = std::max(wait, std::chrono::milliseconds(1));
  return std::nullopt;
}

void UploadQueue::send(const Operation& op) {
  auto later = [&](std::chrono::milliseconds delay, const std::string& why) {
    (void)store_.deferOperation(op.id, OperationState::kQueued, op.attempts, nowMilliseconds() + delay.count(), why);
  };
  // Back in the queue as it was, to be read again at once.
  auto release = [&] { later(std::chrono::milliseconds(0), op.lastError); };
  if (op.kind == OperationKind::kDelete) {
    if (op.identifier.empty()) return later(std::chrono::milliseconds(200), "waiting for its create");
    auto status = gate_.run([&] {
      return client_.deleteItem(platform::ItemIdentifier{op.identifier}, platform::ItemVersion{op.baseVersion, {}});
    });
    if (status || status.error().is(platform::kFileProviderErrorDomain, fe::kNoSuchItem)) {
      (void)store_.confirmOperation(op.id, nullptr, movedChild);
      return;
    }
    // Cut short by a stop: the entry stays as it was, for the next start.
    if (isStoppingError(status.error())) return release();
    if (status.error().is(platform::kFileProviderErrorDomain, fe::kCannotSynchronize)) {
      // Changed on the service since: its version stays, the delete is dropped.
      logLine(label_ + ": " + op.name + " changed on the service; not deleted there");
      (void)store_.confirmOperation(op.id, nullptr, movedChild);
      return;
    }
    if (permanent(status.error())) {
      if (goneOnService(op.identifier)) {
        // Gone with a folder deleted before it: what the delete was for is done.
        (void)store_.confirmOperation(op.id, nullptr, movedChild);
        return;
      }
      (void)store_.deferOperation(op.id, OperationState::kFailed, op.attempts + 1, 0,
                                  status.error().localizedDescriptionText());
      return host_.refused(op, status.error());
    }
    (void)store_.deferOperation(op.id, OperationState::kQueued, op.attempts + 1,
                                nowMilliseconds() + backoff(op.attempts + 1).count(),
                                status.error().localizedDescriptionText());
    return host_.failedForNow(op, status.error());
  }

  if (op.kind == OperationKind::kCreate) {
    if (const auto before = store_.item(op.inode)) {
      if (op.attempts > 0 && host_.alreadyThere(op, *before)) return;
      host_.freshenFolder(before->parent);
    }
  }
  const auto record = store_.item(op.inode);
  if (!record) {
    (void)store_.confirmOperation(op.id, nullptr, movedChild);
    return;
  }
  const auto parent = store_.item(record->parent);
  if (!parent) return later(std::chrono::milliseconds(1000), "its folder is gone");
  if (isProvisional(parent->item.identifier)) return later(std::chrono::milliseconds(200), "waiting for its folder");
  if (op.kind == OperationKind::kModify && isProvisional(record->item.identifier))
    return later(std::chrono::milliseconds(200), "waiting for its create");

  // The entry is claimed with the item as it is at that moment: a change
  // between the read above and the send would otherwise fold into an entry
  // already on its way. Nothing when the entry changed meanwhile (a new
  // folder puts it back in the queue, once its upload is ended); the journal
  // is read again.
  auto claim = [&](const std::optional<std::string>& stagedFile) -> std::optional<ItemRecord> {
    auto claimed = store_.claimOperation(op.id, stagedFile);
    if (claimed && claimed->parent == record->parent) return claimed;
    if (stagedFile && !stagedFile->empty()) host_.endUpload(op, *stagedFile);
    if (claimed) release();
    return std::nullopt;
  };
  ReportedItem item = record->item;
  item.parentIdentifier = parent->item.identifier;
  if (op.kind == OperationKind::kModify && (op.fields & kContentsField) && (op.fields & kLocationField) &&
      !item.isDirectory) {
    // The service gives a moved file a new version, so a move and new bytes
    // go as two requests: the move, then the bytes from the moved version.
    const auto from = drive_core::DrivePaths::path({item.identifier});
    const auto folder = drive_core::DrivePaths::path({item.parentIdentifier});
    if (from && folder && *from != drive_core::DrivePaths::joining(*folder, item.name)) {
      const auto claimed = claim(std::nullopt);
      if (!claimed) return;
      item = claimed->item;
      item.parentIdentifier = parent->item.identifier;
      auto moved = gate_.run([&] {
        return client_.modifyItem(
            itemTemplate(item), platform::ItemVersion{item.contentVersion, item.metadataVersion},
            platform::ItemFields{platform::ItemFields::kFilename | platform::ItemFields::kParentItemIdentifier},
            std::nullopt);
      });
      if (moved) {
        const ReportedItem answer = reportedItem(**moved);
        if (auto confirmed = store_.confirmOperation(op.id, &answer, movedChild, true); !confirmed)
          return later(std::chrono::milliseconds(1000), confirmed.error().localizedDescriptionText());
        // The bytes go next, from the item as it is then.
        return release();
      }
      return failed(op, item, *claimed, moved.error());
    }
  }
  std::optional<std::string> contents;
  const bool sendsContents = !item.isDirectory && (op.kind == OperationKind::kCreate || (op.fields & kContentsField));
  std::string staged;
  if (sendsContents) {
    if (!record->staged.empty()) {
      staged = record->staged;
      contents = staging_.path(staged);
    } else {
      contents = host_.cachedContents(*record);
    }
  }
  if (!staged.empty() && !host_.beginUpload(op, staged, item.size))
    return later(std::chrono::milliseconds(200), "open for writing");
  const auto claimed = claim(sendsContents ? std::optional(staged) : std::nullopt);
  if (!claimed) return;
  item = claimed->item;
  item.parentIdentifier = parent->item.identifier;
  const auto started = [&](std::shared_ptr<const platform::Progress> progress) {
    host_.uploadProgress(op, std::move(progress));
  };
  auto written = gate_.run([&]() -> platform::Result<ExtensionClient::Written> {
    if (op.kind == OperationKind::kCreate) return client_.createItem(itemTemplate(item), contents, started);
    platform::ItemFields fields{(contents ? platform::ItemFields::kContents : 0) | platform::ItemFields::kFilename |
                                platform::ItemFields::kParentItemIdentifier};
    return client_.modifyItem(itemTemplate(item), platform::ItemVersion{item.contentVersion, item.metadataVersion},
                              fields, contents, started);
  });
  if (!staged.empty()) host_.endUpload(op, staged);
  if (written) {
    const ReportedItem answer = reportedItem(**written);
    auto confirmed = store_.confirmOperation(op.id, &answer, movedChild);
    if (!confirmed) {
      logLine(label_ + ": cannot record the upload of " + item.name + ": " + confirmed.error().description());
      return later(std::chrono::milliseconds(1000), confirmed.error().localizedDescriptionText());
    }
    return host_.confirmed(op, *confirmed, staged);
  }
  failed(op, item, *claimed, written.error());
}

bool UploadQueue::goneOnService(const std::string& identifier) {
  auto path = drive_core::DrivePaths::path({identifier});
  if (!path) return false;
  std::string at = *path;
  // Each look asks for the listing of the folder above; a bounded climb.
  for (int depth = 0; depth < 64 && !at.empty(); ++depth) {
    auto current = gate_.run([&] { return client_.item(drive_core::DrivePaths::identifier(at)); });
    if (current) return false;
    if (current.error().is(platform::kFileProviderErrorDomain, fe::kNoSuchItem)) return true;
    if (!permanent(current.error())) return false;
    at = drive_core::DrivePaths::parent(at);
  }
  return false;
}

void UploadQueue::failed(const Operation& op, const ReportedItem& item, const ItemRecord& record,
                         const platform::Error& error) {
  auto later = [&](std::chrono::milliseconds delay, const std::string& why) {
    (void)store_.deferOperation(op.id, OperationState::kQueued, op.attempts, nowMilliseconds() + delay.count(), why);
  };
  // Cut short by a stop: the entry stays as it was, for the next start.
  if (isStoppingError(error)) return later(std::chrono::milliseconds(0), op.lastError);
  if (op.kind == OperationKind::kModify && error.is(platform::kFileProviderErrorDomain, fe::kCannotSynchronize)) {
    if (host_.conflicted(op, record)) return;
    return later(backoff(op.attempts + 1), error.localizedDescriptionText());
  }
  if (op.kind == OperationKind::kModify && error.is(platform::kFileProviderErrorDomain, fe::kNoSuchItem)) {
    // Deleted on the service while changed here: the local item comes back as new.
    logLine(label_ + ": " + item.name + " is gone on the service; sending it as a new item");
    (void)store_.turnIntoCreate(op.id);
    return;
  }
  if (permanent(error)) {
    // Another item took the name on the service (a concurrent create, or a
    // replaced item the service kept because it changed there): both stay.
    const bool takesName = op.kind == OperationKind::kCreate || (op.fields & kLocationField);
    if (takesName && host_.nameTaken(op, record)) return;
    if (op.kind == OperationKind::kModify) {
      // The service's refusals carry no code: one about an item it no longer
      // has (itself, or a folder above it, deleted) means the local item
      // comes back as new, like a missing item.
      if (goneOnService(item.identifier)) {
        logLine(label_ + ": " + item.name + " is gone on the service; sending it as a new item");
        (void)store_.turnIntoCreate(op.id);
        return;
      }
    }
    (void)store_.deferOperation(op.id, OperationState::kFailed, op.attempts + 1, 0, error.localizedDescriptionText());
    return host_.refused(op, error);
  }
  (void)store_.deferOperation(op.id, OperationState::kQueued, op.attempts + 1,
                              nowMilliseconds() + backoff(op.attempts + 1).count(), error.localizedDescriptionText());
  host_.failedForNow(op, error);
}

}  // namespace fpd
