#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_provider_replicated_extension.h"
#include "platform/result.h"

namespace fpd {

// Blocking calls into one domain's extension object, as the daemon's workers
// need them. Each waits at most the request timeout; a request that outlives
// it keeps running on the extension's threads and its late answer is dropped.
// Thread-safe: any number of calls at once.
class ExtensionClient {
 public:
  ExtensionClient(std::shared_ptr<platform::ReplicatedExtension> extension, std::chrono::seconds timeout)
      : extension_(std::move(extension)), timeout_(timeout) {}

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
  platform::Result<Fetched> fetchContents(const platform::ItemIdentifier& identifier, const std::string& version,
                                          const ProgressSink& onStarted = {});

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
  std::shared_ptr<platform::ReplicatedExtension> extension_;
  std::chrono::seconds timeout_;
};

}  // namespace fpd
