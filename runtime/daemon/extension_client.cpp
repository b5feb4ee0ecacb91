/*
 * Turns the extension's asynchronous calls into blocking ones for worker threads. A request gives
 * the extension a callback or observer that fills a shared Answer, then waits in await, which
 * gives up on stop(), a passed deadline or stalled progress and cancels the request. Listings,
 * changes, anchors and item lookups also hold one of a few slots while they wait; downloads and
 * writes do not. After the wait, reads let the reason for giving up override a late answer, while
 * a write the service confirmed counts as done. mutex_ guards the stop flag, the enrolled
 * cancellers and the slot count.
 */
#include "extension_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "daemon_log.h"
#include "errno_mapping.h"

namespace fpd {

namespace {

// How many listings may be in flight at once: half the connections the
// transport keeps per host, the rest stay for the transfers.
constexpr int kListingSlots = 3;
// How often a waiting call looks at its request's progress.
constexpr std::chrono::milliseconds kLookInterval{250};
// How long a cancelled read may take to end before its call returns anyway.
constexpr std::chrono::seconds kReadGrace{2};
// How often a cancelled write that has not ended yet is logged.
constexpr std::chrono::seconds kLateWriteLog{10};

// Holds one answer until the waiting worker takes it; shared with the
// extension's task, so a late answer lands in a live object.
template <typename T>
class Answer {
 public:
  // The first value wins and later ones are dropped, so an extension that calls back twice cannot
  // change an answer already given. One Answer therefore serves one request only.
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = std::move(value);
    }
    ready_.notify_all();
  }
  // Whether the answer is there, waiting at most `limit` for it.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate makes an answer that came before the wait count at once, and keeps a spurious
    // wake-up from passing for an answer.
    return ready_.wait_for(lock, limit, [this] { return value_.has_value(); });
  }
  // Empty when nothing has arrived. Taking a value moves its contents out but leaves value_
  // engaged, so a later set is still ignored.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::move(value_);
  }

 private:
  std::mutex mutex_;  // guards value_
  std::condition_variable ready_;
  std::optional<T> value_;
};

// One page as the waiting call receives it: either items with an optional next page, or an error.
// No next page and no error means the listing is complete.
struct PageResult {
  platform::ItemList items;
  std::optional<platform::EnumerationPage> next;
  std::optional<platform::Error> error;
};

// Gathers one page on the extension's side and hands it over whole. The finishing call moves
// result_ away, so enumerateItems makes a new observer for each page.
class PageObserver final : public platform::EnumerationObserver {
 public:
  explicit PageObserver(std::shared_ptr<Answer<PageResult>> answer) : answer_(std::move(answer)) {}
  void didEnumerateItems(platform::ItemList items) override {
    // The extension may deliver a page in several batches, so they are appended rather than
    // assigned.
    result_.items.insert(result_.items.end(), std::make_move_iterator(items.begin()),
                         std::make_move_iterator(items.end()));
  }
  void finishEnumeratingUpToPage(std::optional<platform::EnumerationPage> nextPage) override {
    result_.next = std::move(nextPage);
    answer_->set(std::move(result_));
  }
  void finishEnumeratingWithError(platform::Error error) override {
    result_.error = std::move(error);
    // Items gathered before the failure are dropped, so an error never travels with half a page.
    result_.items.clear();
    answer_->set(std::move(result_));
  }

 private:
  std::shared_ptr<Answer<PageResult>> answer_;
  PageResult result_;  // touched only by the enumeration's task until the finishing call
};

struct ChangesResult {
  std::vector<ExtensionClient::ChangeEvent> events;
  std::string anchor;
  bool moreComing = false;
  std::optional<platform::Error> error;
};

// Gathers one round of changes in the same way, but keeps each callback as its own event.
class ChangesObserver final : public platform::ChangeObserver {
 public:
  explicit ChangesObserver(std::shared_ptr<Answer<ChangesResult>> answer) : answer_(std::move(answer)) {}
  // An event holds either updates or deletions, in the order reported. Merging them into two lists
  // would lose whether an item was updated before or after it was deleted.
  void didUpdateItems(platform::ItemList items) override { result_.events.push_back({std::move(items), {}}); }
  void didDeleteItemsWithIdentifiers(std::vector<platform::ItemIdentifier> identifiers) override {
    result_.events.push_back({{}, std::move(identifiers)});
  }
  void finishEnumeratingChangesUpToSyncAnchor(platform::SyncAnchor anchor, bool moreComing) override {
    result_.anchor = std::move(anchor.bytes);
    result_.moreComing = moreComing;
    answer_->set(std::move(result_));
  }
  void finishEnumeratingWithError(platform::Error error) override {
    result_.error = std::move(error);
    answer_->set(std::move(result_));
  }

 private:
  std::shared_ptr<Answer<ChangesResult>> answer_;
  ChangesResult result_;
};

// Hides the answer's type so that await need not be a template. The returned function shares
// ownership of the answer.
template <typename T>
std::function<bool(std::chrono::milliseconds)> readiness(const std::shared_ptr<Answer<T>>& answer) {
  return [answer](std::chrono::milliseconds limit) { return answer->waitFor(limit); };
}

// A request without progress gives an empty function; await tests for that and then applies the
// plain timeout.
std::function<double()> fractionOf(const std::shared_ptr<platform::Progress>& progress) {
  if (!progress) return nullptr;
  return [progress] { return progress->fractionCompleted(); };
}

// Unlike fractionOf this always returns something callable, because await and stop() call it
// without testing; with no progress it does nothing.
std::function<void()> cancellerOf(const std::shared_ptr<platform::Progress>& progress) {
  return [progress] {
    if (progress) progress->cancel();
  };
}

}  // namespace

// Keeps a request's canceller where stop() finds it, for as long as its call waits.
class ExtensionClient::Enrolment {
 public:
  Enrolment(ExtensionClient& client, const std::function<void()>& cancel) : client_(client) {
    bool stopping = false;
    {
      // The flag is read and the canceller stored under one lock. Either stop() finds the entry,
      // or this constructor sees the flag and cancels by itself; no request slips between the two.
      std::lock_guard lock(client_.mutex_);
      id_ = client_.nextEnrolment_++;
      stopping = client_.stopping_;
      if (!stopping) client_.inFlight_.emplace(id_, cancel);
    }
    // Called after the lock is released, since a canceller runs the extension's code.
    if (stopping) cancel();
  }
  ~Enrolment() {
    std::lock_guard lock(client_.mutex_);
    // Erasing does nothing when stop() has already taken the map's contents.
    client_.inFlight_.erase(id_);
  }
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(const Enrolment&) = delete;

 private:
  ExtensionClient& client_;
  std::uint64_t id_ = 0;
};

// One of the listing slots, held for as long as the object lives; `error`
// says why none was taken (the request timeout passed, or stop()).
class ExtensionClient::ListingSlot {
 public:
  explicit ListingSlot(ExtensionClient& client) : client_(client) {
    std::unique_lock lock(client_.mutex_);
    const bool free = client_.slotFreed_.wait_for(
        lock, client_.timeout_, [&] { return client_.stopping_ || client_.listingsInFlight_ < kListingSlots; });
    // Stopping is tested first, so a slot that happens to be free is not taken during a stop.
    if (client_.stopping_) {
      error = stoppingError();
    } else if (!free) {
      error = timedOutError();
    } else {
      ++client_.listingsInFlight_;
    }
  }
  ~ListingSlot() {
    // No slot was counted in this case; giving one back would let a listing too many run.
    if (error) return;
    {
      std::lock_guard lock(client_.mutex_);
      --client_.listingsInFlight_;
    }
    client_.slotFreed_.notify_one();
  }
  ListingSlot(const ListingSlot&) = delete;
  ListingSlot& operator=(const ListingSlot&) = delete;

  std::optional<platform::Error> error;

 private:
  ExtensionClient& client_;
};

void ExtensionClient::stop() {
  std::map<std::uint64_t, std::function<void()>> inFlight;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapped out so that the cancellers run without the lock, which ending calls need to
    // withdraw. The copies own what they cancel, so running one after its call has returned is
    // harmless to memory.
    inFlight.swap(inFlight_);
  }
  // Wakes every call waiting for a slot, so they fail now and not at their timeout.
  slotFreed_.notify_all();
  for (const auto& [id, cancel] : inFlight) cancel();
}

bool ExtensionClient::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::optional<platform::Error> ExtensionClient::await(const std::function<bool(std::chrono::milliseconds)>& ready,
                                                      const InFlight& request) {
  Enrolment enrolment(*this, request.cancel);
  // The smaller of the two, so a timeout of 100 ms is noticed after about 100 ms and not after
  // 250.
  const auto slice = std::min<std::chrono::milliseconds>(timeout_, kLookInterval);
  double seen = request.fraction ? request.fraction() : 0;
  const auto began = std::chrono::steady_clock::now();
  auto lastMove = began;
  std::optional<platform::Error> reason;
  while (!ready(slice)) {
    if (stopping()) {
      reason = stoppingError();
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Measured from the start whatever the progress, which ends a request that moves but too
    // slowly.
    if (request.deadline && now - began >= *request.deadline) {
      reason = timedOutError();
      break;
    }
    // Any advance restarts the timeout: with 30 s, a request that last moved at 20 s is given up
    // at about 50 s. Without a fraction function both values stay 0, so the timeout counts from
    // the start.
    if (const double fraction = request.fraction ? request.fraction() : 0; fraction > seen) {
      seen = fraction;
      lastMove = now;
    } else if (now - lastMove >= timeout_) {
      reason = timedOutError();
      break;
    }
  }
  // A request that stop() cancelled ends with its own cancellation error:
  // the call reports the stop.
  if (!reason) return stopping() ? std::optional(stoppingError()) : std::nullopt;
  // On a stop this may be the second cancel for the request, so cancellers must bear being called
  // twice.
  request.cancel();
  const auto cancelled = std::chrono::steady_clock::now();
  auto logged = cancelled;
  while (!ready(slice)) {
    const auto now = std::chrono::steady_clock::now();
    // A read is abandoned after the grace time; its late answer lands in the Answer its callback
    // still owns. A write has no such way out: returning early could let the next change to the
    // same item overtake it.
    if (!request.writes && now - cancelled >= kReadGrace) break;
    if (request.writes && now - logged >= kLateWriteLog) {
      logged = now;
      logLine("a cancelled write has not ended yet; waiting for it before anything else is sent for its item");
    }
  }
  return reason;
}

platform::Result<std::string> ExtensionClient::currentAnchor(const platform::ItemIdentifier& container) {
  if (stopping()) return platform::fail(stoppingError());
  const ListingSlot slot(*this);
  if (slot.error) return platform::fail(*slot.error);
  auto enumerator = KESTRO_TRY(extension_->enumerator(container, {}));
  auto answer = std::make_shared<Answer<std::optional<platform::SyncAnchor>>>();
  enumerator->currentSyncAnchor([answer](std::optional<platform::SyncAnchor> anchor) { answer->set(anchor); });
  const auto stopped =
      await(readiness(answer), {nullptr, [enumerator] { enumerator->invalidate(); }, false, std::nullopt});
  auto anchor = answer->take();
  if (stopped) return platform::fail(*stopped);
  if (!anchor) return platform::fail(timedOutError());
  // An extension that has no anchor yields an empty string, not an error.
  return *anchor ? (*anchor)->bytes : std::string();
}

platform::Result<ExtensionClient::Listing> ExtensionClient::enumerateItems(const platform::ItemIdentifier& container) {
  if (stopping()) return platform::fail(stoppingError());
  Listing listing;
  auto enumerator = KESTRO_TRY(extension_->enumerator(container, {}));
  // Shared by all pages, while each await starts its own clock. With a 30 s timeout, a listing of
  // five pages may take up to about 150 s in all.
  const InFlight request{nullptr, [enumerator] { enumerator->invalidate(); }, false, std::nullopt};
  std::optional<platform::EnumerationPage> page = platform::EnumerationPage::initialPageSortedByName();
  // Held for the pages only: the anchor below takes a slot of its own.
  auto slot = std::make_optional<ListingSlot>(*this);
  if (slot->error) return platform::fail(*slot->error);
  while (page) {
    auto answer = std::make_shared<Answer<PageResult>>();
    enumerator->enumerateItems(std::make_shared<PageObserver>(answer), *page);
    const auto stopped = await(readiness(answer), request);
    auto result = answer->take();
    if (stopped) return platform::fail(*stopped);
    if (!result) return platform::fail(timedOutError());
    // A failure on any page fails the whole listing, so the caller never mistakes a partial one
    // for the folder's full contents.
    if (result->error) return platform::fail(*result->error);
    if (listing.items.empty()) {
      listing.items = std::move(result->items);
    } else {
      listing.items.insert(listing.items.end(), std::make_move_iterator(result->items.begin()),
                           std::make_move_iterator(result->items.end()));
    }
    page = std::move(result->next);
  }
  enumerator->invalidate();
  // Needed before currentAnchor. Three listings that kept their slots here would fill all three
  // and each wait for another until the timeout.
  slot.reset();
  // Asked after the listing: the enumeration recorded the container's state,
  // so the anchor names it without listing the folder a second time.
  listing.anchor = KESTRO_TRY(currentAnchor(container));
  return listing;
}

platform::Result<ExtensionClient::Changes> ExtensionClient::enumerateChanges(const platform::ItemIdentifier& container,
                                                                             const std::string& anchor) {
  if (stopping()) return platform::fail(stoppingError());
  const ListingSlot slot(*this);
  if (slot.error) return platform::fail(*slot.error);
  Changes changes;
  // Starts from the caller's anchor, which is also what the first round sends.
  changes.anchor = anchor;
  auto enumerator = KESTRO_TRY(extension_->enumerator(container, {}));
  const InFlight request{nullptr, [enumerator] { enumerator->invalidate(); }, false, std::nullopt};
  // Each round continues from the anchor of the last; a bounded number of
  // rounds keeps a misbehaving extension from holding a worker for ever.
  for (int round = 0; round < 10000; ++round) {
    auto answer = std::make_shared<Answer<ChangesResult>>();
    enumerator->enumerateChanges(std::make_shared<ChangesObserver>(answer), platform::SyncAnchor{changes.anchor});
    const auto stopped = await(readiness(answer), request);
    auto result = answer->take();
    if (stopped) return platform::fail(*stopped);
    if (!result) return platform::fail(timedOutError());
    if (result->error) return platform::fail(*result->error);
    for (auto& event : result->events) changes.events.push_back(std::move(event));
    changes.anchor = std::move(result->anchor);
    // If the rounds run out first, the events so far are returned with the last anchor reached,
    // from which a later call can go on.
    if (!result->moreComing) break;
  }
  enumerator->invalidate();
  return changes;
}

platform::Result<std::shared_ptr<const platform::FileProviderItem>> ExtensionClient::item(
    const platform::ItemIdentifier& identifier) {
  using Outcome = std::pair<std::shared_ptr<const platform::FileProviderItem>, std::optional<platform::Error>>;
  if (stopping()) return platform::fail(stoppingError());
  const ListingSlot slot(*this);
  if (slot.error) return platform::fail(*slot.error);
  auto answer = std::make_shared<Answer<Outcome>>();
  auto progress = extension_->item(
      identifier, {},
      [answer](std::shared_ptr<const platform::FileProviderItem> item, std::optional<platform::Error> error) {
        answer->set({std::move(item), std::move(error)});
      });
  const auto stopped = await(readiness(answer), {nullptr, cancellerOf(progress), false, std::nullopt});
  auto outcome = answer->take();
  if (stopped) return platform::fail(*stopped);
  if (!outcome) return platform::fail(timedOutError());
  // An answer with neither item nor error is treated as no such item, so success always carries an
  // item.
  if (outcome->second || !outcome->first)
    return platform::fail(
        outcome->second.value_or(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem)));
  return std::move(outcome->first);
}

platform::Result<ExtensionClient::Fetched> ExtensionClient::fetchContents(const platform::ItemIdentifier& identifier,
                                                                          const std::string& version,
                                                                          std::int64_t expectedSize,
                                                                          const ProgressSink& onStarted) {
  if (stopping()) return platform::fail(stoppingError());
  using Outcome = std::pair<std::optional<Fetched>, std::optional<platform::Error>>;
  auto answer = std::make_shared<Answer<Outcome>>();
  std::optional<platform::ItemVersion> requested;
  if (!version.empty()) requested = platform::ItemVersion{version, {}};
  auto progress = extension_->fetchContents(
      identifier, requested, {},
      [answer](std::optional<std::string> path, std::shared_ptr<const platform::FileProviderItem> item,
               std::optional<platform::Error> error) {
        // Success needs both a path and an item; an answer lacking either without an error becomes
        // kCannotSynchronize.
        if (error || !path || !item) {
          answer->set({std::nullopt, error.value_or(platform::Error::fileProvider(
                                         platform::fileprovider_error::kCannotSynchronize))});
        } else {
          answer->set({Fetched{std::move(*path), std::move(item)}, std::nullopt});
        }
      });
  // Handed over before the wait, so the caller can follow the transfer while this thread is
  // blocked.
  if (onStarted && progress) onStarted(progress);
  // A download may take longer than the request timeout as long as its bytes
  // keep coming at a rate worth waiting for: silence for the request timeout,
  // or a total past the time its size takes at the minimum rate, gives up.
  const auto atMinimumRate = std::chrono::milliseconds(static_cast<std::int64_t>(
      static_cast<double>(std::max<std::int64_t>(0, expectedSize)) * 1000 / static_cast<double>(minimumDownloadRate_)));
  // The rate is in bytes per second: 10,000,000 bytes at 100,000 take 100 s, so a 30 s timeout
  // gives a deadline of 130 s. A negative size counts as 0 and leaves the timeout alone.
  const InFlight request{fractionOf(progress), cancellerOf(progress), false,
                         std::chrono::duration_cast<std::chrono::milliseconds>(timeout_) + atMinimumRate};
  const auto stopped = await(readiness(answer), request);
  auto outcome = answer->take();
  if (outcome && !outcome->second) {
    if (!stopped) return std::move(*outcome->first);
    // Finished as it was cancelled: the file is the caller's, and goes.
    std::remove(outcome->first->path.c_str());
  }
  if (stopped) return platform::fail(*stopped);
  if (!outcome) return platform::fail(timedOutError());
  return platform::fail(*outcome->second);
}

namespace {

using WriteOutcome = std::pair<ExtensionClient::Written, std::optional<platform::Error>>;

// Shared by createItem and modifyItem. The returned fields and the flag are ignored; only the item
// or the error is kept.
platform::ReplicatedExtension::WriteCompletion writeCompletion(std::shared_ptr<Answer<WriteOutcome>> answer) {
  return [answer](std::shared_ptr<const platform::FileProviderItem> item, platform::ItemFields, bool,
                  std::optional<platform::Error> error) {
    if (error || !item) {
      answer->set(
          {nullptr, error.value_or(platform::Error::fileProvider(platform::fileprovider_error::kCannotSynchronize))});
    } else {
      answer->set({std::move(item), std::nullopt});
    }
  };
}

// A write confirmed by the service stands even when its call had cancelled
// it meanwhile; any other ending of a cancelled write is the cancellation's.
platform::Result<ExtensionClient::Written> written(std::optional<WriteOutcome> outcome,
                                                   const std::optional<platform::Error>& stopped) {
  // Must come before the test of stopped, or a change the service has accepted would be reported
  // as failed.
  if (outcome && !outcome->second) return std::move(outcome->first);
  if (stopped) return platform::fail(*stopped);
  if (!outcome) return platform::fail(timedOutError());
  return platform::fail(*outcome->second);
}

}  // namespace

// Uploads may take long: their wait follows the bytes sent, so a large file on
// a slow link is never cut short while it moves.
platform::Result<ExtensionClient::Written> ExtensionClient::createItem(
    std::shared_ptr<const platform::FileProviderItem> item, std::optional<std::string> contents,
    const ProgressSink& onStarted) {
  if (stopping()) return platform::fail(stoppingError());
  auto answer = std::make_shared<Answer<WriteOutcome>>();
  // Name and parent are always sent, contents only when given. This has to be worked out before
  // contents is moved into the call below.
  platform::ItemFields fields{platform::ItemFields::kFilename | platform::ItemFields::kParentItemIdentifier |
                              (contents ? platform::ItemFields::kContents : 0)};
  auto progress = extension_->createItem(std::move(item), fields, std::move(contents), {}, {}, writeCompletion(answer));
  if (onStarted && progress) onStarted(progress);
  // Marked as a write without a deadline: silence for the timeout cancels it, slowness alone does
  // not, and after a cancel the call stays until the extension answers.
  const auto stopped = await(readiness(answer), {fractionOf(progress), cancellerOf(progress), true, std::nullopt});
  return written(answer->take(), stopped);
}

platform::Result<ExtensionClient::Written> ExtensionClient::modifyItem(
    std::shared_ptr<const platform::FileProviderItem> item, const platform::ItemVersion& baseVersion,
    platform::ItemFields fields, std::optional<std::string> contents, const ProgressSink& onStarted) {
  if (stopping()) return platform::fail(stoppingError());
  auto answer = std::make_shared<Answer<WriteOutcome>>();
  auto progress = extension_->modifyItem(std::move(item), baseVersion, fields, std::move(contents), {}, {},
                                         writeCompletion(answer));
  if (onStarted && progress) onStarted(progress);
  // Waits by the same rules as createItem; here the caller chooses the fields and names the
  // version the change is based on.
  const auto stopped = await(readiness(answer), {fractionOf(progress), cancellerOf(progress), true, std::nullopt});
  return written(answer->take(), stopped);
}

platform::Status ExtensionClient::deleteItem(const platform::ItemIdentifier& identifier,
                                             const platform::ItemVersion& baseVersion) {
  if (stopping()) return platform::fail(stoppingError());
  auto answer = std::make_shared<Answer<std::optional<platform::Error>>>();
  auto progress =
      extension_->deleteItem(identifier, baseVersion, {}, {},
                             [answer](std::optional<platform::Error> error) { answer->set(std::move(error)); });
  // No fraction is passed, so a deletion has the plain timeout from its start, but as a write it
  // is still waited for after being cancelled.
  const auto stopped = await(readiness(answer), {nullptr, cancellerOf(progress), true, std::nullopt});
  auto outcome = answer->take();
  // The outer optional says whether an answer came, the inner one whether it was an error. A
  // confirmed deletion is a success even if it was cancelled meanwhile.
  if (outcome && !*outcome) return platform::ok();
  if (stopped) return platform::fail(*stopped);
  if (!outcome) return platform::fail(timedOutError());
  return platform::fail(**outcome);
}

}  // namespace fpd
