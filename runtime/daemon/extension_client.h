#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_provider_replicated_extension.h"
#include "platform/result.h"

namespace fpd {

// Blocking calls into one domain's extension object, as the daemon's workers
// need them.
//
// Time limits measure a lack of progress: a request fails with
// timedOutError() once its progress (the bytes of its transfer) has not moved
// for the request timeout. A fetch also has an overall deadline that grows
// with its size: the request timeout plus the size at the minimum download
// rate, so that bytes trickling in cannot hold it for ever. A request that fails so,
// or that stop() ends, is cancelled, and the call returns only once the
// request's completion has run: a write that failed is known to be over (its
// transfer out of the transport, its contents file closed), so a retry never
// runs beside it. A write the service confirmed before the cancellation took
// effect is returned as written. Reads wait for their cancelled request a
// short while only; their late answers are dropped.
//
// Listings (item and change enumerations, item lookups) share a few slots:
// the transport keeps only a few connections per host, and a service slow to
// list must not take them all from the fetches and uploads. A listing that
// finds no free slot within the request timeout fails with timedOutError().
//
// Thread-safe: any number of calls at once, stop() from any thread.
class ExtensionClient {
 public:
  // `minimumDownloadRate` in bytes per second, above zero.
  ExtensionClient(std::shared_ptr<platform::ReplicatedExtension> extension, std::chrono::seconds timeout,
                  std::uint64_t minimumDownloadRate)
      : extension_(std::move(extension)), timeout_(timeout), minimumDownloadRate_(minimumDownloadRate) {}

  // Cancels every request in flight and refuses new ones with stoppingError():
  // the domain's mount is going away. Calls under way return once their
  // requests have ended (writes) or shortly (reads).
  void stop();

  struct Listing {
    platform::ItemList items;  // every page, in the extension's order
    std::string anchor;        // the container's anchor once listed
  };
  // The container's whole listing, every page, then its anchor.
  platform::Result<Listing> enumerateItems(const platform::ItemIdentifier& container);

  struct ChangeEvent {
    platform::ItemList updates;
    std::vector<platform::ItemIdentifier> deletions;
  };
  struct Changes {
    std::vector<ChangeEvent> events;  // in the order the extension made them
    std::string anchor;               // the anchor after the last event
  };
  // The changes since `anchor`, following "more coming" to the end.
  platform::Result<Changes> enumerateChanges(const platform::ItemIdentifier& container, const std::string& anchor);
  // The container's current anchor (empty when it has none).
  platform::Result<std::string> currentAnchor(const platform::ItemIdentifier& container);

  // The item as the service has it now.
  platform::Result<std::shared_ptr<const platform::FileProviderItem>> item(const platform::ItemIdentifier& identifier);

  struct Fetched {
    std::string path;  // a file the caller now owns
    std::shared_ptr<const platform::FileProviderItem> item;
  };
  // Called once with the fetch's progress, which follows its download's bytes.
  using ProgressSink = std::function<void(std::shared_ptr<const platform::Progress>)>;
  // `expectedSize`, the item's size as known here, sets the fetch's overall
  // deadline.
  platform::Result<Fetched> fetchContents(const platform::ItemIdentifier& identifier, const std::string& version,
                                          std::int64_t expectedSize, const ProgressSink& onStarted = {});

  // The writing requests: the item the service has afterwards, or the error.
  // `contents` is a file the extension reads and leaves in place; the
  // request's progress, given to `onStarted`, follows its bytes sent.
  using Written = std::shared_ptr<const platform::FileProviderItem>;
  platform::Result<Written> createItem(std::shared_ptr<const platform::FileProviderItem> item,
                                       std::optional<std::string> contents, const ProgressSink& onStarted = {});
  platform::Result<Written> modifyItem(std::shared_ptr<const platform::FileProviderItem> item,
                                       const platform::ItemVersion& baseVersion, platform::ItemFields fields,
                                       std::optional<std::string> contents, const ProgressSink& onStarted = {});
  platform::Status deleteItem(const platform::ItemIdentifier& identifier, const platform::ItemVersion& baseVersion);

  void invalidate() { extension_->invalidate(); }

 private:
  // One request in flight, as its waiting call sees it.
  struct InFlight {
    std::function<double()> fraction;  // how far it got; null: nothing to watch
    std::function<void()> cancel;
    bool writes = false;
    // When set, the request fails once it has run this long, moving or not.
    std::optional<std::chrono::milliseconds> deadline;
  };
  class Enrolment;
  class ListingSlot;
  bool stopping();
  // Waits for `ready` while the request moves; cancels it after the request
  // timeout without progress, or on stop(). The error the call returns
  // instead of the request's own failure, when it cancelled the request.
  std::optional<platform::Error> await(const std::function<bool(std::chrono::milliseconds)>& ready,
                                       const InFlight& request);

  std::shared_ptr<platform::ReplicatedExtension> extension_;
  std::chrono::seconds timeout_;
  std::uint64_t minimumDownloadRate_;

  std::mutex mutex_;  // guards the four below
  bool stopping_ = false;
  std::map<std::uint64_t, std::function<void()>> inFlight_;  // cancellers, by enrolment
  std::uint64_t nextEnrolment_ = 0;
  int listingsInFlight_ = 0;           // slots taken, at most kListingSlots
  std::condition_variable slotFreed_;  // a slot freed, or stop()
};

}  // namespace fpd
