#include "extension_client.h"

#include <condition_variable>
#include <mutex>

#include "errno_mapping.h"

namespace fpd {

namespace {

// Holds one answer until the waiting worker takes it; shared with the
// extension's task, so a late answer lands in a live object.
template <typename T>
class Answer {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = std::move(value);
    }
    ready_.notify_all();
  }
  std::optional<T> wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return value_.has_value(); });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;  // guards value_
  std::condition_variable ready_;
  std::optional<T> value_;
};

struct PageResult {
  platform::ItemList items;
  std::optional<platform::EnumerationPage> next;
  std::optional<platform::Error> error;
};

class PageObserver final : public platform::EnumerationObserver {
 public:
  explicit PageObserver(std::shared_ptr<Answer<PageResult>> answer) : answer_(std::move(answer)) {}
  void didEnumerateItems(platform::ItemList items) override {
    result_.items.insert(result_.items.end(), std::make_move_iterator(items.begin()),
                         std::make_move_iterator(items.end()));
  }
  void finishEnumeratingUpToPage(std::optional<platform::EnumerationPage> nextPage) override {
    result_.next = std::move(nextPage);
    answer_->set(std::move(result_));
  }
  void finishEnumeratingWithError(platform::Error error) override {
    result_.error = std::move(error);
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

class ChangesObserver final : public platform::ChangeObserver {
 public:
  explicit ChangesObserver(std::shared_ptr<Answer<ChangesResult>> answer) : answer_(std::move(answer)) {}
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

}  // namespace

platform::Result<std::string> ExtensionClient::currentAnchor(const platform::ItemIdentifier& container) {
  auto enumerator = KESTRO_TRY(extension_->enumerator(container, {}));
  auto answer = std::make_shared<Answer<std::optional<platform::SyncAnchor>>>();
  enumerator->currentSyncAnchor([answer](std::optional<platform::SyncAnchor> anchor) { answer->set(anchor); });
  auto anchor = answer->wait(timeout_);
  if (!anchor) return platform::fail(timedOutError());
  return *anchor ? (*anchor)->bytes : std::string();
}

platform::Result<ExtensionClient::Listing> ExtensionClient::enumerateItems(const platform::ItemIdentifier& container) {
  Listing listing;
  auto enumerator = KESTRO_TRY(extension_->enumerator(container, {}));
  std::optional<platform::EnumerationPage> page = platform::EnumerationPage::initialPageSortedByName();
  while (page) {
    auto answer = std::make_shared<Answer<PageResult>>();
    enumerator->enumerateItems(std::make_shared<PageObserver>(answer), *page);
    auto result = answer->wait(timeout_);
    if (!result) return platform::fail(timedOutError());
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
  // Asked after the listing: the enumeration recorded the container's state,
  // so the anchor names it without listing the folder a second time.
  listing.anchor = KESTRO_TRY(currentAnchor(container));
  return listing;
}

platform::Result<ExtensionClient::Changes> ExtensionClient::enumerateChanges(const platform::ItemIdentifier& container,
                                                                             const std::string& anchor) {
  Changes changes;
  changes.anchor = anchor;
  auto enumerator = KESTRO_TRY(extension_->enumerator(container, {}));
  // Each round continues from the anchor of the last; a bounded number of
  // rounds keeps a misbehaving extension from holding a worker for ever.
  for (int round = 0; round < 10000; ++round) {
    auto answer = std::make_shared<Answer<ChangesResult>>();
    enumerator->enumerateChanges(std::make_shared<ChangesObserver>(answer), platform::SyncAnchor{changes.anchor});
    auto result = answer->wait(timeout_);
    if (!result) return platform::fail(timedOutError());
    if (result->error) return platform::fail(*result->error);
    for (auto& event : result->events) changes.events.push_back(std::move(event));
    changes.anchor = std::move(result->anchor);
    if (!result->moreComing) break;
  }
  enumerator->invalidate();
  return changes;
}

platform::Result<std::shared_ptr<const platform::FileProviderItem>> ExtensionClient::item(
    const platform::ItemIdentifier& identifier) {
  using Outcome = std::pair<std::shared_ptr<const platform::FileProviderItem>, std::optional<platform::Error>>;
  auto answer = std::make_shared<Answer<Outcome>>();
  extension_->item(
      identifier, {},
      [answer](std::shared_ptr<const platform::FileProviderItem> item, std::optional<platform::Error> error) {
        answer->set({std::move(item), std::move(error)});
      });
  auto outcome = answer->wait(timeout_);
  if (!outcome) return platform::fail(timedOutError());
  if (outcome->second || !outcome->first)
    return platform::fail(
        outcome->second.value_or(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem)));
  return std::move(outcome->first);
}

platform::Result<ExtensionClient::Fetched> ExtensionClient::fetchContents(const platform::ItemIdentifier& identifier,
                                                                          const std::string& version,
                                                                          const ProgressSink& onStarted) {
  using Outcome = std::pair<std::optional<Fetched>, std::optional<platform::Error>>;
  auto answer = std::make_shared<Answer<Outcome>>();
  std::optional<platform::ItemVersion> requested;
  if (!version.empty()) requested = platform::ItemVersion{version, {}};
  auto progress = extension_->fetchContents(
      identifier, requested, {},
      [answer](std::optional<std::string> path, std::shared_ptr<const platform::FileProviderItem> item,
               std::optional<platform::Error> error) {
        if (error || !path || !item) {
          answer->set({std::nullopt, error.value_or(platform::Error::fileProvider(
                                         platform::fileprovider_error::kCannotSynchronize))});
        } else {
          answer->set({Fetched{std::move(*path), std::move(item)}, std::nullopt});
        }
      });
  if (onStarted && progress) onStarted(progress);
  // A download may take longer than the request timeout as long as its bytes
  // keep coming: only a timeout without any progress gives up.
  double seen = -1;
  std::optional<Outcome> outcome;
  while (!(outcome = answer->wait(timeout_))) {
    const double now = progress ? progress->fractionCompleted() : 0;
    if (now <= seen) return platform::fail(timedOutError());
    seen = now;
  }
  if (outcome->second) return platform::fail(*outcome->second);
  return std::move(*outcome->first);
}

namespace {

using WriteOutcome = std::pair<ExtensionClient::Written, std::optional<platform::Error>>;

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

platform::Result<ExtensionClient::Written> waitWritten(Answer<WriteOutcome>& answer, std::chrono::seconds timeout) {
  auto outcome = answer.wait(timeout);
  if (!outcome) return platform::fail(timedOutError());
  if (outcome->second) return platform::fail(*outcome->second);
  return std::move(outcome->first);
}

}  // namespace

// Uploads may take long: the wait grows with the file (a second per 4 MiB
// above the request timeout), so a large file on a slow link is not cut short.
platform::Result<ExtensionClient::Written> ExtensionClient::createItem(
    std::shared_ptr<const platform::FileProviderItem> item, std::optional<std::string> contents,
    const ProgressSink& onStarted) {
  const auto wait = timeout_ + std::chrono::seconds(item->documentSize().value_or(0) >> 22);
  auto answer = std::make_shared<Answer<WriteOutcome>>();
  platform::ItemFields fields{platform::ItemFields::kFilename | platform::ItemFields::kParentItemIdentifier |
                              (contents ? platform::ItemFields::kContents : 0)};
  auto progress = extension_->createItem(std::move(item), fields, std::move(contents), {}, {}, writeCompletion(answer));
  if (onStarted && progress) onStarted(progress);
  return waitWritten(*answer, wait);
}

platform::Result<ExtensionClient::Written> ExtensionClient::modifyItem(
    std::shared_ptr<const platform::FileProviderItem> item, const platform::ItemVersion& baseVersion,
    platform::ItemFields fields, std::optional<std::string> contents, const ProgressSink& onStarted) {
  const auto wait = timeout_ + std::chrono::seconds(item->documentSize().value_or(0) >> 22);
  auto answer = std::make_shared<Answer<WriteOutcome>>();
  auto progress = extension_->modifyItem(std::move(item), baseVersion, fields, std::move(contents), {}, {},
                                         writeCompletion(answer));
  if (onStarted && progress) onStarted(progress);
  return waitWritten(*answer, wait);
}

platform::Status ExtensionClient::deleteItem(const platform::ItemIdentifier& identifier,
                                             const platform::ItemVersion& baseVersion) {
  auto answer = std::make_shared<Answer<std::optional<platform::Error>>>();
  extension_->deleteItem(identifier, baseVersion, {}, {},
                         [answer](std::optional<platform::Error> error) { answer->set(std::move(error)); });
  auto outcome = answer->wait(timeout_);
  if (!outcome) return platform::fail(timedOutError());
  if (*outcome) return platform::fail(**outcome);
  return platform::ok();
}

}  // namespace fpd
