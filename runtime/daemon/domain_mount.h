#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "recovery_folder.h"
#include "remote_gate.h"
#include "settings.h"
#include "staging_area.h"
#include "sync_engine.h"
#include "upload_queue.h"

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
  std::uint64_t removals = 0;  // the mount's count of local removals when the entries were read
};

// An open file: a descriptor of its cached contents, or of its staged copy
// (always for a handle open for writing).
struct FileHandle {
  std::uint64_t inode;
  int fd;
  bool writable = false;
  bool cached = false;    // counted as an open of the content cache
  std::int64_t size = 0;  // of the cached file, which never changes once in the cache
  // Writes go around the kernel's page cache (a new file opened write-only):
  // a large copy in is not held twice in memory, once by the mount and once
  // in its staged copy. The kernel drops what other opens cached of the
  // range written; a write-only handle is never read or mapped itself.
  bool direct = false;
};

// One domain served as a FUSE mount at its user-visible root: its item store,
// content cache, sync engine, extension object and kernel session. The
// session runs on its own thread (libfuse's multi-threaded loop); the
// methods below answer its requests and may be called from any thread.
class DomainMount final : public UploadHost {
 public:
  using Notify = std::function<void(const std::string& summary, const std::string& body)>;

  // Opens the store and cache, loads the extension, clears a stale mount and
  // mounts. Fails without leaving a mount behind.
  static platform::Result<std::unique_ptr<DomainMount>> start(const DomainConfig& config, const Settings& settings,
                                                              Notify notify);
  // Cancels every request of the extension still under way (stopTransfers),
  // unmounts (lazily, aborting the connection if it lingers) and stops every
  // thread. Unsent edits stay in the journal for the next start.
  ~DomainMount();
  // Cancels every request of the extension under way and refuses new ones:
  // waiting kernel requests, uploads and pins end at once with an error. The
  // first step of going away, for every mount before any is destroyed.
  void stopTransfers();

  // The store and cache folders of a domain, for deletion once it is removed.
  static std::string storeFolder(const Settings& settings, const std::string& domainIdentifier);
  static std::string cacheFolder(const Settings& settings, const std::string& domainIdentifier);

  const DomainConfig& config() const { return config_; }
  void setDisconnected(std::optional<std::string> reason);
  void signal(const std::string& containerIdentifier);
  // Keeps a file, or every file below a folder, downloaded (or lets it go), in
  // the background: returns once the work has started, on a thread of its
  // own. `path` is absolute, inside the mount point. Pins under way show in
  // status; a failure is logged and shown among the last errors.
  platform::Status pin(const std::string& path, bool pinned);
  void writeStatus(platform::JsonWriter& json);
  // The domain is going: from now on every write, new name, removal and
  // open for writing is refused (EROFS); what was recorded until now stays.
  void beginRemoval();
  // Stops sending, unmounts (programs closing files meanwhile still record
  // their bytes), and lists the local edits the service never confirmed:
  // each staged file with its drive path (for the recovery folder when the
  // domain goes).
  std::vector<UnsentEdit> takeUnsentEdits();
  // The name the domain's folder in the recovery folder takes: its display
  // name, or its identifier when it has none.
  std::string recoveryLabel() const;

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
  // Whether a listing taken at `removals` may still hand `inode` to the
  // kernel: not when the item was removed here since.
  bool stillListed(std::uint64_t removals, std::uint64_t inode);
  struct Opened {
    std::unique_ptr<FileHandle> handle;
    bool keepCache = false;
  };
  platform::Result<Opened> openFile(std::uint64_t inode, int flags);
  void releaseFile(std::unique_ptr<FileHandle> handle);
  // A read of a cached file reached its end. The kernel takes a short read
  // as the file's size: when the item has changed size since the handle was
  // opened (a reader of the version before), the kernel is told to ask again.
  void readReachedEnd(std::uint64_t inode, std::int64_t handleSize);
  struct stat statOf(const ItemRecord& record) const;
  // An item's attributes for the kernel: as statOf, and no link once it
  // was removed here (a file still open after its unlink).
  platform::Result<struct stat> statOfInode(std::uint64_t inode);
  // Names longer than a folder entry may be (255 bytes) are refused
  // (ENAMETOOLONG), never looked up.
  static platform::Status checkNameLength(const std::string& name);
  // A name a new item may take: as above, and UTF-8 text (else EILSEQ).
  static platform::Status checkNewName(const std::string& name);
  // Links of any kind: the service has none. EEXIST when the name is taken,
  // else EPERM.
  platform::Status makeLink(std::uint64_t parent, const std::string& name);
  // The disk space the mount can take: that of the disk holding the staging
  // and cache folders (the smaller when they are two).
  platform::Result<struct statvfs> spaceAvailable();

  // --- writing (domain_mount_writes.cpp) ---
  // Each change is in the item store and its journal when the call returns.
  struct Created {
    ItemRecord record;
    std::unique_ptr<FileHandle> handle;
  };
  // `mode`: the permission bits asked for (the umask applied), kept when they
  // differ from what the item shows by default.
  platform::Result<Created> createFile(std::uint64_t parent, const std::string& name, int flags, mode_t mode = 0644);
  platform::Result<ItemRecord> makeDirectory(std::uint64_t parent, const std::string& name, mode_t mode = 0755);
  platform::Status removeFile(std::uint64_t parent, const std::string& name);
  platform::Status removeDirectory(std::uint64_t parent, const std::string& name);
  platform::Status rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                          const std::string& newName, unsigned int flags);
  platform::Result<std::size_t> write(FileHandle& handle, const char* data, std::size_t size, off_t offset);
  // Size, times and permission bits; a size change of a file not open for
  // writing stages and records it at once. A time or permission bits are
  // kept on this computer only (the service takes neither); bits the item's
  // capabilities cannot show are refused with EPERM.
  struct AttributeChange {
    std::optional<off_t> size;
    std::optional<std::int64_t> modifiedNs;  // nanoseconds since the epoch
    std::optional<mode_t> mode;              // permission bits
  };
  platform::Result<ItemRecord> changeAttributes(std::uint64_t inode, const AttributeChange& change, FileHandle* handle);
  // Every close: the change is journaled when this returns, in the kernel,
  // where it outlives the daemon.
  platform::Status flushFile(FileHandle& handle);
  // A program's fsync: the same, and the staged copy and the journal on disk.
  platform::Status syncFile(FileHandle& handle);
  // A program's fsync of a folder: every journaled change on disk.
  platform::Status syncJournal() { return store_->syncToDisk(); }

 private:
  DomainMount(DomainConfig config, const Settings& settings, Notify notify);
  platform::Status mount();
  void unmount();
  void onChanges(const StoreChanges& changes);
  void recordError(const platform::Error& error, const std::string& context);
  // Logged, and shown in status among the last errors.
  void recordProblem(const std::string& message);
  // Downloads the item's contents at its version into the cache, once at a
  // time per item; returns the cached file's path.
  platform::Result<std::string> ensureContents(const ItemRecord& record);
  platform::Result<ItemRecord> resolve(const std::string& path);
  // The item's path under the mount point, from the store.
  std::string pathOf(const ItemRecord& record);
  platform::Status pinTree(const ItemRecord& record, bool pinned);
  struct PinJob;
  void runPin(PinJob& job);
  // Waits for every pin under way, which stopTransfers() ended.
  void stopPins();

  // Writing: staged copies and the journal.
  struct Writing {
    std::string staged;
    int writers = 0;
    bool dirty = false;   // written since the last record
    bool fresh = false;   // the staged file was made for this opening
    bool journal = true;  // false for names that stay local
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;  // nanoseconds since the epoch
    bool stranded = false;        // its item went with a tree the service deleted: kept for the recovery folder
  };
  platform::Result<std::unique_ptr<FileHandle>> openForWriting(const ItemRecord& record, int flags);
  // Records a writing item's staged contents and journals them (the last
  // close or an fsync). REQUIRES: writingMutex_ not held.
  platform::Status recordWriting(std::uint64_t inode, bool closing, bool durable = false);
  platform::Status checkNewChild(std::uint64_t parent, const std::string& name, ItemRecord& folder);
  // ENOSPC when the staging folder's disk has less than the reserve plus
  // `more` bytes free.
  platform::Status checkRoom(std::uint64_t more) const;
  // Whether items may be added to `folder` (the top folder: as the extension's root says).
  bool allowsAdding(const ItemRecord& folder) const;
  std::int64_t nextTry() const;
  void stagedFileUnused(const std::string& staged);
  // Frees the disk space of a staged copy nothing writes or sends (its item
  // is being removed): true when it was emptied.
  bool emptyStagedCopy(const std::string& staged);
  // Moves the store's stranded edits (their folder deleted on the service)
  // to the recovery folder and tells the user; what cannot move stays
  // recorded and is tried again at the next start.
  void recoverStranded();
  // UploadHost
  bool beginUpload(const Operation& op, const std::string& stagedFile, std::int64_t bytes) override;
  void endUpload(const Operation& op, const std::string& stagedFile) override;
  void uploadProgress(const Operation& op, std::shared_ptr<const platform::Progress> progress) override;
  std::optional<std::string> cachedContents(const ItemRecord& record) override;
  void confirmed(const Operation& op, const ItemStore::Confirmed& confirmed, const std::string& stagedFile) override;
  bool conflicted(const Operation& op, const ItemRecord& record) override;
  bool nameTaken(const Operation& op, const ItemRecord& record) override;
  void freshenFolder(std::uint64_t folder) override;
  bool alreadyThere(const Operation& op, const ItemRecord& record) override;
  // The service's item holds exactly the local item's bytes (its staged
  // copy, else its cached one; downloaded and compared only when the sizes
  // agree). Two folders count as the same.
  bool holdsTheSameBytes(const ReportedItem& service, const ItemRecord& local);
  // The item the service holds under `record`'s name in its folder, if any.
  std::optional<ReportedItem> serviceItemUnderName(const ItemRecord& record);
  // `op` had landed: the service holds `there` with the local bytes. The
  // entry is confirmed with it, as an upload's answer would have.
  bool confirmLanded(const Operation& op, const ReportedItem& there, const ItemRecord& record);
  void refused(const Operation& op, const platform::Error& error) override;
  void failedForNow(const Operation& op, const platform::Error& error) override;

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
  std::unique_ptr<StagingArea> staging_;
  std::unique_ptr<UploadQueue> uploads_;

  // The extension's root item's capabilities, read once at start (absent
  // when it gave none); immutable afterwards.
  std::optional<std::uint64_t> rootCapabilities_;

  fuse_session* session_ = nullptr;
  std::thread loop_;
  std::atomic<bool> loopEnded_{false};
  std::atomic<bool> removing_{false};  // beginRemoval() was called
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
    std::shared_ptr<const platform::Progress> progress;  // once the fetch started
  };
  std::map<std::uint64_t, Transfer> transfers_;                 // downloads in flight, by inode
  std::deque<std::pair<std::string, std::string>> lastErrors_;  // (ISO 8601 time, message), newest last
  std::map<std::int64_t, Transfer> uploading_;                  // uploads in flight, by journal entry
  // Items removed here that the kernel may still hold open: their last
  // attributes, until the kernel forgets them.
  std::unordered_map<std::uint64_t, ItemRecord> removed_;
  std::atomic<std::uint64_t> removals_{0};
  void noteRemoved(const ItemRecord& record);
  // A local change added or renamed entries of the folder (its time is
  // moved on in the store's change that made them).
  void folderChanged(std::uint64_t folder);

  // Never held while calling the store (statOf runs under the store's lock).
  std::mutex strandedMutex_;  // one recovery batch at a time

  // Pins running in the background. Never held with mutex_.
  struct PinJob {
    std::string path;
    bool pinned = true;
    bool done = false;
    std::thread thread;
  };
  std::mutex pinMutex_;  // guards the two below
  std::list<PinJob> pins_;
  bool pinsStopping_ = false;

  mutable std::mutex writingMutex_;                     // guards the five below
  std::unordered_map<std::uint64_t, Writing> writing_;  // items open for writing
  std::set<std::string> sendingStaged_;                 // staged files being uploaded
  std::uint64_t writingGeneration_ = 0;                 // bumped by every record of a writing item's bytes
  // The generation of each item's last record, so an opener can tell its copy
  // is stale; an item with none reads as recordsForgottenAt_ (the map is
  // emptied now and then, which only makes an opener take its copy again).
  std::unordered_map<std::uint64_t, std::uint64_t> recorded_;
  std::uint64_t recordsForgottenAt_ = 0;
  // REQUIRES: writingMutex_ held.
  std::uint64_t recordedAt(std::uint64_t inode) const;
};

}  // namespace fpd
