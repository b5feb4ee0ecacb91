#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content_cache.h"
#include "extension_client.h"
#include "item_store.h"
#include "kernel_notifier.h"
#include "platform/file_provider_manager.h"
#include "platform/json_writer.h"
#include "remote_gate.h"
#include "settings.h"
#include "sync_engine.h"

struct fuse_session;

namespace fpd {

// What the supervisor knows of a domain from the registry.
struct DomainConfig {
  platform::FileProviderDomain domain;
  std::string mountPoint;
  std::optional<std::string> disconnectReason;
};

// A folder's entries as one opendir saw them, served to readdirplus.
// An open folder. Its entries are read from the store at the first readdir,
// which the kernel skips altogether when it may keep its cached listing.
struct DirectoryHandle {
  struct Entry {
    std::uint64_t inode;
    std::string name;
    struct stat attributes;
  };
  std::uint64_t inode = 0;
  bool keepCache = false;  // the kernel's cached listing of this folder is still current
  bool loaded = false;
  std::vector<Entry> entries;
};

// An open file: a descriptor of its cached contents.
struct FileHandle {
  std::uint64_t inode;
  int fd;
};

// One domain served as a FUSE mount at its user-visible root: its item store,
// content cache, sync engine, extension object and kernel session. The
// session runs on its own thread (libfuse's multi-threaded loop); the
// methods below answer its requests and may be called from any thread.
class DomainMount {
 public:
  using Notify = std::function<void(const std::string& summary, const std::string& body)>;

  // Opens the store and cache, loads the extension, clears a stale mount and
  // mounts. Fails without leaving a mount behind.
  static platform::Result<std::unique_ptr<DomainMount>> start(const DomainConfig& config, const Settings& settings,
                                                              Notify notify);
  // Unmounts (lazily, aborting the connection if it lingers) and stops every thread.
  ~DomainMount();

  // The store and cache folders of a domain, for deletion once it is removed.
  static std::string storeFolder(const Settings& settings, const std::string& domainIdentifier);
  static std::string cacheFolder(const Settings& settings, const std::string& domainIdentifier);

  const DomainConfig& config() const { return config_; }
  void setDisconnected(std::optional<std::string> reason);
  void signal(const std::string& containerIdentifier);
  // Keeps a file, or every file below a folder, downloaded (or lets it go).
  // `path` is absolute, inside the mount point.
  platform::Status pin(const std::string& path, bool pinned);
  void writeStatus(platform::JsonWriter& json);

  // --- kernel requests ---
  double timeout() const { return 60.0; }
  platform::Result<ItemRecord> lookup(std::uint64_t parent, const std::string& name);
  void forget(std::uint64_t inode, std::uint64_t count);
  platform::Result<ItemRecord> attributes(std::uint64_t inode);
  platform::Result<std::unique_ptr<DirectoryHandle>> openDirectory(std::uint64_t inode);
  // Fills the handle's entries from the store, once.
  void loadDirectory(DirectoryHandle& handle);
  // Counts an entry readdirplus handed to the kernel.
  void countLookup(std::uint64_t inode);
  struct Opened {
    std::unique_ptr<FileHandle> handle;
    bool keepCache = false;
  };
  platform::Result<Opened> openFile(std::uint64_t inode, int flags);
  void releaseFile(std::unique_ptr<FileHandle> handle);
  struct stat statOf(const ItemRecord& record) const;

 private:
  DomainMount(DomainConfig config, const Settings& settings, Notify notify);
  platform::Status mount();
  void unmount();
  void onChanges(const StoreChanges& changes);
  void recordError(const platform::Error& error, const std::string& context);
  // Downloads the item's contents at its version into the cache, once at a
  // time per item; returns the cached file's path.
  platform::Result<std::string> ensureContents(const ItemRecord& record);
  platform::Result<ItemRecord> resolve(const std::string& path);
  // The item's path under the mount point, from the store.
  std::string pathOf(const ItemRecord& record);
  platform::Status pinTree(const ItemRecord& record, bool pinned);

  DomainConfig config_;
  const Settings& settings_;
  Notify notify_;
  std::string label_;
  uid_t uid_;
  gid_t gid_;

  std::unique_ptr<ItemStore> store_;
  std::unique_ptr<ContentCache> cache_;
  std::unique_ptr<ExtensionClient> client_;
  RemoteGate gate_;
  KernelNotifier notifier_;
  std::unique_ptr<SyncEngine> sync_;

  fuse_session* session_ = nullptr;
  std::thread loop_;
  std::atomic<bool> loopEnded_{false};
  dev_t device_ = 0;

  std::mutex mutex_;  // guards everything below
  std::condition_variable fetched_;
  std::unordered_map<std::uint64_t, std::uint64_t> lookups_;       // kernel lookup counts
  std::unordered_map<std::uint64_t, std::string> kernelVersions_;  // content version the page cache holds
  std::unordered_set<std::uint64_t> kernelListings_;               // folders whose cached listing is current
  struct Transfer {
    std::string identifier;
    std::string path;
    std::int64_t bytesTotal;
  };
  std::map<std::uint64_t, Transfer> transfers_;                 // downloads in flight, by inode
  std::deque<std::pair<std::string, std::string>> lastErrors_;  // (ISO 8601 time, message), newest last
};

}  // namespace fpd
