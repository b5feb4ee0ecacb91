#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/owned_folder.h"
#include "item_store.h"
#include "platform/result.h"

namespace fpd {

// One domain's downloaded contents: a file per item and content version
// ("<inode>-<hash of version>") in the domain's cache folder, recorded in the
// item store's content state. The byte cap is kept by evicting clean, closed,
// unpinned files, least recently used first; an evicted item is dataless
// again (its attributes stay in the store). Thread-safe.
class ContentCache {
 public:
  ContentCache(std::string folder, std::uint64_t capBytes, ItemStore& store);

  // Removes the files of `folder` (this cache's folder, opened and checked by
  // the caller) that no record names: a download cut short by a crash.
  void prepare(const runtime::daemon::OwnedFolder& folder);

  // The cached file of `inode` at `version`, marked as just used; absent when
  // the item is dataless at that version.
  std::optional<std::string> lookup(std::uint64_t inode, const std::string& version);
  // Takes `source` (a file the caller owns) as the contents of `inode` at
  // `version`; returns the cached file's path. Evicts others when over the cap.
  platform::Result<std::string> adopt(std::uint64_t inode, const std::string& version, const std::string& source);

  // Open files are never evicted.
  void opened(std::uint64_t inode);
  void closed(std::uint64_t inode);

  // Deletes files the store no longer names (content changed, item gone).
  void removeFiles(const std::vector<std::string>& files);
  // Makes an item dataless now, whatever its state.
  void evict(std::uint64_t inode);
  // Evicts least recently used candidates until the cap holds.
  void enforceCap();

  std::uint64_t usedBytes();
  std::uint64_t capBytes() const { return capBytes_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string fileName(std::uint64_t inode, const std::string& version) const;

  std::string folder_;
  std::uint64_t capBytes_;
  ItemStore& store_;
  std::mutex mutex_;  // guards openCounts_ and serialises eviction
  std::unordered_map<std::uint64_t, int> openCounts_;
};

}  // namespace fpd
