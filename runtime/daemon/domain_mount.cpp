#define FUSE_USE_VERSION 35
#include "domain_mount.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "daemon_log.h"
#include "drive_core/domain_identifiers.h"
#include "durable_folder.h"
#include "errno_mapping.h"
#include "fuse_ops.h"
#include "listing_filter.h"
#include "mount_point.h"
#include "platform/encoding.h"
#include "plugin_loader.h"
#include "session_loop.h"
#include "shown_attributes.h"

namespace fpd {

namespace {

// One of the daemon's top folders (state, cache), its parents created as
// needed (they are the user's: followed as they are).
platform::Result<runtime::daemon::OwnedFolder> openDaemonFolder(const std::string& folder) {
  const std::string parent = std::filesystem::path(folder).parent_path().string();
  if (!parent.empty()) KESTRO_CHECK(createFolderDurably(parent));
  return runtime::daemon::OwnedFolder::open(folder);
}

platform::Error noSuchItem() { return platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem); }

std::string isoNow() { return isoTime(std::chrono::system_clock::now()); }

}  // namespace

std::string DomainMount::storeFolder(const Settings& settings, const std::string& domainIdentifier) {
  return settings.stateDirectory + "/domains/" +
         drive_core::DomainIdentifiers::folderName(platform::DomainIdentifier{domainIdentifier});
}

std::string DomainMount::cacheFolder(const Settings& settings, const std::string& domainIdentifier) {
  return settings.cacheDirectory + "/" +
         drive_core::DomainIdentifiers::folderName(platform::DomainIdentifier{domainIdentifier});
}

DomainMount::DomainMount(DomainConfig config, const Settings& settings, Notify notify)
    : config_(std::move(config)),
      settings_(settings),
      notify_(std::move(notify)),
      label_(config_.domain.identifier.rawValue),
      uid_(::getuid()),
      gid_(::getgid()) {}

platform::Result<std::unique_ptr<DomainMount>> DomainMount::start(const DomainConfig& config, const Settings& settings,
                                                                  Notify notify) {
  std::unique_ptr<DomainMount> mount(new DomainMount(config, settings, std::move(notify)));
  const std::string& id = config.domain.identifier.rawValue;
  // An identifier a host tool of old let through may name no folder at all.
  KESTRO_CHECK(drive_core::DomainIdentifiers::check(config.domain.identifier));
  const std::string storeDir = storeFolder(settings, id);
  // The daemon's folders are its own: a link planted in place of one is
  // refused (this domain fails, the others go on), never followed; each is
  // owner-only, and what is cleared in it is reached through its descriptor.
  const auto state = KESTRO_TRY(openDaemonFolder(settings.stateDirectory));
  const auto domains = KESTRO_TRY(state.openChild("domains"));
  const auto store = KESTRO_TRY(domains.openChild(drive_core::DomainIdentifiers::folderName(config.domain.identifier)));
  const auto staged = KESTRO_TRY(store.openChild("staged"));
  const auto caches = KESTRO_TRY(openDaemonFolder(settings.cacheDirectory));
  const auto cache = KESTRO_TRY(caches.openChild(drive_core::DomainIdentifiers::folderName(config.domain.identifier)));
  mount->store_ =
      KESTRO_TRY(ItemStore::open(storeDir + "/items.sqlite", std::string(platform::kRootContainerItemIdentifier)));
  mount->cache_ = std::make_unique<ContentCache>(cacheFolder(settings, id), settings.cacheCapBytes, *mount->store_);
  mount->cache_->prepare(cache);
  const std::string plugin =
      settings.pluginPath.empty() ? runtime::PluginLoader::defaultPluginPath() : settings.pluginPath;
  auto extension = KESTRO_TRY(runtime::PluginLoader::createExtension(plugin, config.domain));
  mount->client_ =
      std::make_unique<ExtensionClient>(std::move(extension), settings.requestTimeout, settings.minimumDownloadRate);
  if (const auto root = mount->client_->item(platform::ItemIdentifier::rootContainer()); root && *root)
    mount->rootCapabilities_ = (*root)->capabilities().rawValue;
  mount->gate_.setDisconnected(config.disconnectReason);
  DomainMount* self = mount.get();
  mount->gate_.setUnauthenticatedHook([self] {
    logLine(self->label_ + ": the service does not accept the session; requests stop for a while");
    if (self->notify_)
      self->notify_(self->config_.domain.displayName, "Sign in again: the service refused the session.");
  });
  mount->sync_ = std::make_unique<SyncEngine>(
      mount->label_, *mount->client_, *mount->store_, mount->gate_, settings,
      [self](const StoreChanges& changes) { self->onChanges(changes); },
      [self](const platform::Error& error, const std::string& context) { self->recordError(error, context); });
  mount->staging_ = std::make_unique<StagingArea>(storeDir + "/staged");
  mount->staging_->prepare(staged, mount->store_->stagedFiles());
  mount->recoverStranded();
  // Entries cut short by a stop or a crash are sent again (a file left open
  // has what reached its staged copy).
  KESTRO_CHECK(mount->store_->reviveOperations(nowMilliseconds()));
  mount->uploads_ = std::make_unique<UploadQueue>(mount->label_, *mount->client_, *mount->store_, mount->gate_,
                                                  *mount->staging_, *mount, settings.parallelUploads);
  KESTRO_CHECK(mount->mount());
  mount->sync_->start();
  mount->uploads_->start();
  return mount;
}

platform::Status DomainMount::mount() {
  KESTRO_CHECK(MountPoint::prepare(config_.mountPoint));
  std::vector<std::string> arguments{"fileproviderd", "-o", "fsname=kestro,subtype=kestro,default_permissions"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  session_ = fuse_session_new(&args, &fuseOperations(), sizeof(fuse_lowlevel_ops), this);
  fuse_opt_free_args(&args);
  if (!session_) return platform::fail(platform::Error::posix(EIO));
  if (fuse_session_mount(session_, config_.mountPoint.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return platform::fail(platform::Error(platform::kPOSIXErrorDomain, EIO, "cannot mount " + config_.mountPoint));
  }
  notifier_.start(session_);
  loop_ = std::thread([this] {
    runSessionLoop(session_);
    loopEnded_ = true;
  });
  logLine(label_ + ": mounted at " + config_.mountPoint);
  return platform::ok();
}

DomainMount::~DomainMount() {
  // Nothing below waits on the network: what waits is cancelled first.
  stopTransfers();
  if (uploads_) uploads_->stop();
  if (sync_) sync_->stop();
  stopPins();
  unmount();
  if (client_) client_->invalidate();
}

void DomainMount::stopTransfers() {
  {
    std::lock_guard lock(pinMutex_);
    pinsStopping_ = true;
  }
  if (client_) client_->stop();
}

void DomainMount::unmount() {
  if (!session_) return;
  struct stat st {};
  const bool known = ::stat(config_.mountPoint.c_str(), &st) == 0;
  MountPoint::detach(config_.mountPoint);
  // Files still open keep a lazily detached file system alive; the daemon is
  // going away, so the connection is aborted after a grace period.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // (The loop's own exit flag is reset when the loop returns, hence ours.)
  while (!loopEnded_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!loopEnded_ && known) {
    const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";
    if (const int fd = ::open(abort.c_str(), O_WRONLY); fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
  }
  if (loop_.joinable()) loop_.join();
  notifier_.stop();
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
  logLine(label_ + ": unmounted " + config_.mountPoint);
}

void DomainMount::onChanges(const StoreChanges& changes) {
  cache_->removeFiles(changes.droppedFiles);
  if (!changes.entries.empty()) {
    // Entries came, went or moved on the service: the folders' local times,
    // where they keep one, move on as they would for a change here.
    std::vector<std::uint64_t> folders;
    for (const auto& [parent, name] : changes.entries) folders.push_back(parent);
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    if (auto advanced = store_->advanceFolderTimes(folders, nowNanoseconds()); !advanced)
      recordError(advanced.error(), "keeping folder times");
  }
  if (changes.stranded) recoverStranded();
  {
    std::lock_guard lock(mutex_);
    // The page cache of a changed file goes with the notification below; the
    // next open must not keep what is left of it.
    for (const auto inode : changes.contents) kernelVersions_.erase(inode);
    for (const auto inode : changes.removed) {
      kernelVersions_.erase(inode);
      kernelListings_.erase(inode);
    }
    for (const auto& [parent, name] : changes.entries) kernelListings_.erase(parent);
  }
  notifier_.post(changes);
}

void DomainMount::recordError(const platform::Error& error, const std::string& context) {
  recordProblem(context + ": " + error.localizedDescriptionText());
}

void DomainMount::recordProblem(const std::string& message) {
  logLine(label_ + ": " + message);
  std::lock_guard lock(mutex_);
  lastErrors_.emplace_back(isoNow(), message);
  while (lastErrors_.size() > 10) lastErrors_.pop_front();
}

void DomainMount::setDisconnected(std::optional<std::string> reason) {
  const bool was = config_.disconnectReason.has_value();
  config_.disconnectReason = reason;
  gate_.setDisconnected(reason);
  if (reason && !was) {
    logLine(label_ + ": disconnected (" + *reason + "); read-only from the cache");
    if (notify_) notify_(config_.domain.displayName, "Disconnected: " + *reason);
  }
  if (!reason && was) {
    logLine(label_ + ": reconnected");
    gate_.reset();
    sync_->signal(std::string(platform::kWorkingSetContainerItemIdentifier));
  }
  if (!reason && gate_.refusal()) {
    // The registry changed (a session configured again, perhaps): the
    // paused uploads try once more.
    gate_.reset();
  }
  if (uploads_) uploads_->wake();
}

void DomainMount::signal(const std::string& containerIdentifier) { sync_->signal(containerIdentifier); }

struct stat DomainMount::statOf(const ItemRecord& record) const {
  struct stat st {};
  mode_t mode = shownPermissions(record);
  if (record.item.isDirectory || record.inode == kRootInode) {
    mode |= S_IFDIR;
    st.st_nlink = 2;
  } else {
    mode |= S_IFREG;
    st.st_nlink = 1;
    st.st_size = record.item.size;
  }
  std::int64_t modifiedNs = shownModifiedNs(record);
  {
    std::lock_guard lock(writingMutex_);
    if (const auto it = writing_.find(record.inode); it != writing_.end()) {
      st.st_size = it->second.size;
      modifiedNs = it->second.modifiedNs;
    }
  }
  st.st_blocks = (st.st_size + 511) / 512;
  st.st_ino = record.inode;
  st.st_mode = mode;
  st.st_uid = uid_;
  st.st_gid = gid_;
  st.st_blksize = 128 * 1024;
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  std::int64_t nanos = modifiedNs % kNanosPerSecond;
  if (nanos < 0) nanos += kNanosPerSecond;
  st.st_mtim.tv_sec = static_cast<time_t>((modifiedNs - nanos) / kNanosPerSecond);
  st.st_mtim.tv_nsec = static_cast<long>(nanos);
  st.st_ctim = st.st_mtim;
  st.st_atim = st.st_mtim;
  return st;
}

platform::Result<struct stat> DomainMount::statOfInode(std::uint64_t inode) {
  if (const auto record = store_->item(inode)) return statOf(*record);
  std::optional<ItemRecord> removed;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = removed_.find(inode); it != removed_.end()) removed = it->second;
  }
  if (!removed) return platform::fail(noSuchItem());
  // Still open after its unlink: no name links to it any more.
  struct stat st = statOf(*removed);
  st.st_nlink = 0;
  return st;
}

platform::Result<struct statvfs> DomainMount::spaceAvailable() {
  std::optional<struct statvfs> smallest;
  for (const std::string& folder : {storeFolder(settings_, config_.domain.identifier.rawValue), cache_->folder()}) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return platform::fail(platform::Error::posix(errno));
    const auto bytes = [](const struct statvfs& s) { return static_cast<unsigned __int128>(s.f_bavail) * s.f_frsize; };
    if (!smallest || bytes(st) < bytes(*smallest)) smallest = st;
  }
  struct statvfs st = *smallest;
  // A file system that counts no inodes (btrfs) gives none: one file a block then.
  if (st.f_files == 0) {
    st.f_files = st.f_blocks;
    st.f_ffree = st.f_bfree;
    st.f_favail = st.f_bavail;
  }
  st.f_namemax = 255;
  st.f_flag = 0;
  st.f_fsid = 0;
  return st;
}

platform::Result<ItemRecord> DomainMount::lookup(std::uint64_t parent, const std::string& name) {
  KESTRO_CHECK(checkNameLength(name));
  KESTRO_CHECK(sync_->ensureListed(parent));
  auto record = store_->child(parent, name);
  if (!record) return platform::fail(noSuchItem());
  countLookup(record->inode);
  return std::move(*record);
}

void DomainMount::countLookup(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  ++lookups_[inode];
}

void DomainMount::forget(std::uint64_t inode, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  auto it = lookups_.find(inode);
  if (it == lookups_.end()) return;
  if (it->second <= count) {
    lookups_.erase(it);
    kernelVersions_.erase(inode);
    removed_.erase(inode);
  } else {
    it->second -= count;
  }
}

void DomainMount::folderChanged(std::uint64_t folder) {
  std::lock_guard lock(mutex_);
  kernelListings_.erase(folder);
}

void DomainMount::noteRemoved(const ItemRecord& record) {
  ++removals_;
  {
    std::lock_guard lock(mutex_);
    kernelListings_.erase(record.parent);
    if (lookups_.contains(record.inode)) removed_[record.inode] = record;
  }
  // A listing read before the removal may have given the kernel the name
  // again after it dropped it: that entry goes too.
  StoreChanges changes;
  changes.entries.emplace_back(record.parent, record.item.name);
  notifier_.post(changes);
}

bool DomainMount::stillListed(std::uint64_t removals, std::uint64_t inode) {
  if (removals_.load() == removals) return true;
  return store_->item(inode).has_value();
}

platform::Result<ItemRecord> DomainMount::attributes(std::uint64_t inode) {
  auto record = store_->item(inode);
  if (!record) {
    std::lock_guard lock(mutex_);
    if (const auto it = removed_.find(inode); it != removed_.end()) return it->second;
    return platform::fail(noSuchItem());
  }
  return std::move(*record);
}

platform::Result<std::unique_ptr<DirectoryHandle>> DomainMount::openDirectory(std::uint64_t inode) {
  const auto record = store_->item(inode);
  if (!record) return platform::fail(noSuchItem());
  if (!record->item.isDirectory && inode != kRootInode) return platform::fail(platform::Error::posix(ENOTDIR));
  KESTRO_CHECK(sync_->refreshIfStale(inode));
  auto handle = std::make_unique<DirectoryHandle>();
  handle->inode = inode;
  std::lock_guard lock(mutex_);
  // A change to the folder's entries since the kernel last cached its listing
  // took the folder out of the set; without keep_cache the kernel drops that
  // listing before this open reads anything.
  handle->keepCache = !kernelListings_.insert(inode).second;
  return handle;
}

void DomainMount::loadDirectory(DirectoryHandle& handle) {
  if (handle.loaded) return;
  handle.removals = removals_.load();
  store_->forEachChild(handle.inode, [&](const ItemRecord& child) {
    handle.entries.push_back({child.inode, child.item.name, statOf(child)});
  });
  handle.loaded = true;
}

platform::Result<std::string> DomainMount::ensureContents(const ItemRecord& record) {
  const std::uint64_t inode = record.inode;
  {
    // One download per item at a time; later openers wait for it.
    std::unique_lock lock(mutex_);
    fetched_.wait(lock, [&] { return !transfers_.contains(inode); });
    if (auto cached = cache_->lookup(inode, record.item.contentVersion)) return std::move(*cached);
    transfers_[inode] = Transfer{record.item.identifier, pathOf(record), record.item.size, nullptr};
  }
  const auto started = [this, inode](std::shared_ptr<const platform::Progress> progress) {
    std::lock_guard lock(mutex_);
    if (auto it = transfers_.find(inode); it != transfers_.end()) it->second.progress = std::move(progress);
  };
  auto result = gate_.run([&]() -> platform::Result<std::string> {
    // What the daemon uploads while the bytes come is newer than the item
    // they come with: taken before asking, this keeps that item from undoing it.
    const std::uint64_t since = store_->sequence();
    auto fetched = client_->fetchContents(platform::ItemIdentifier{record.item.identifier}, record.item.contentVersion,
                                          record.item.size, started);
    if (!fetched && fetched.error().is(platform::kFileProviderErrorDomain,
                                       platform::fileprovider_error::kVersionNoLongerAvailable)) {
      // The service moved on: take its current contents and the item with them.
      fetched = client_->fetchContents(platform::ItemIdentifier{record.item.identifier}, {}, record.item.size, started);
    }
    if (!fetched) return platform::fail(fetched.error());
    const ReportedItem item = reportedItem(*fetched->item);
    // The kernel is told the item's size: bytes of another length would be
    // read short (or cut) in silence, so they never enter the cache.
    if (struct stat st{}; ::stat(fetched->path.c_str(), &st) != 0 || st.st_size != item.size) {
      std::remove(fetched->path.c_str());
      return platform::fail(platform::Error(platform::kPOSIXErrorDomain, EIO,
                                            "the downloaded contents are not the size the service listed"));
    }
    if (item.contentVersion != record.item.contentVersion || item.size != record.item.size) {
      ItemStore::ChangeBatch batch;
      batch.updates.push_back(item);
      auto changes = store_->applyChanges({batch}, {}, since);
      if (changes) onChanges(*changes);
    }
    return cache_->adopt(inode, item.contentVersion, fetched->path);
  });
  {
    std::lock_guard lock(mutex_);
    transfers_.erase(inode);
  }
  fetched_.notify_all();
  if (!result) recordError(result.error(), "downloading " + record.item.name);
  return result;
}

platform::Result<DomainMount::Opened> DomainMount::openFile(std::uint64_t inode, int flags) {
  const auto record = store_->item(inode);
  if (!record) return platform::fail(noSuchItem());
  if (record->item.isDirectory) return platform::fail(platform::Error::posix(EISDIR));
  const auto caps = record->item.capabilities;
  if ((flags & O_ACCMODE) != O_RDONLY) {
    if (removing_) return platform::fail(platform::Error::posix(EROFS));
    if (!(caps & platform::ItemCapabilities::kAllowsWriting)) return platform::fail(platform::Error::posix(EACCES));
    Opened opened;
    opened.handle = KESTRO_TRY(openForWriting(*record, flags));
    return opened;
  }
  if (!(caps & platform::ItemCapabilities::kAllowsReading)) return platform::fail(platform::Error::posix(EACCES));
  // Local contents not yet confirmed are read from their staged copy.
  std::string staged;
  {
    std::lock_guard lock(writingMutex_);
    if (const auto it = writing_.find(inode); it != writing_.end()) staged = it->second.staged;
  }
  if (staged.empty()) staged = record->staged;
  if (!staged.empty()) {
    const int fd = ::open(staging_->path(staged).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      Opened opened;
      opened.handle = std::make_unique<FileHandle>(FileHandle{inode, fd, false, false});
      std::lock_guard lock(mutex_);
      kernelVersions_.erase(inode);
      return opened;
    }
    // Confirmed meanwhile: it is in the cache now.
    return openFile(inode, flags);
  }
  cache_->opened(inode);
  int fd = -1;
  std::string version = record->item.contentVersion;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    auto path = ensureContents(*record);
    if (!path) {
      cache_->closed(inode);
      return platform::fail(path.error());
    }
    fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    // An eviction between download and open makes the item dataless again: once more.
  }
  if (fd < 0) {
    cache_->closed(inode);
    return platform::fail(platform::Error::posix(EIO));
  }
  if (const auto cached = store_->cachedContent(inode)) version = cached->version;
  struct stat st {};
  const std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  Opened opened;
  opened.handle = std::make_unique<FileHandle>(FileHandle{inode, fd, false, true, size});
  std::lock_guard lock(mutex_);
  auto& kernelVersion = kernelVersions_[inode];
  opened.keepCache = kernelVersion == version;
  kernelVersion = version;
  return opened;
}

void DomainMount::releaseFile(std::unique_ptr<FileHandle> handle) {
  if (handle->writable) {
    bool last = false;
    {
      std::lock_guard lock(writingMutex_);
      if (auto it = writing_.find(handle->inode); it != writing_.end()) last = --it->second.writers == 0;
    }
    if (last) {
      if (auto recorded = recordWriting(handle->inode, true); !recorded)
        recordError(recorded.error(), "recording a closed file");
    }
    // Recorded first: the item never looks unchanged between the two.
    store_->endWriting(handle->inode);
  }
  ::close(handle->fd);
  if (handle->cached) cache_->closed(handle->inode);
}

void DomainMount::readReachedEnd(std::uint64_t inode, std::int64_t handleSize) {
  const auto record = store_->item(inode);
  if (!record || record->item.size == handleSize) return;
  {
    // The pages this handle filled hold the version before; no later open may keep them.
    std::lock_guard lock(mutex_);
    kernelVersions_.erase(inode);
  }
  notifier_.invalidateData(inode);
}

std::string DomainMount::pathOf(const ItemRecord& record) {
  std::string path = record.item.name;
  std::uint64_t parent = record.parent;
  for (int depth = 0; parent != kRootInode && parent != 0 && depth < 256; ++depth) {
    const auto above = store_->item(parent);
    if (!above) break;
    path = above->item.name + "/" + path;
    parent = above->parent;
  }
  return config_.mountPoint + "/" + path;
}

platform::Result<ItemRecord> DomainMount::resolve(const std::string& path) {
  const std::filesystem::path root = std::filesystem::path(config_.mountPoint).lexically_normal();
  const std::filesystem::path wanted = std::filesystem::path(path).lexically_normal();
  const auto relative = wanted.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..")
    return platform::fail(
        platform::Error(platform::kPOSIXErrorDomain, ENOENT, path + " is not in " + config_.mountPoint));
  auto record = store_->item(kRootInode);
  for (const auto& component : relative) {
    if (component == "." || component.empty()) continue;
    KESTRO_CHECK(sync_->ensureListed(record->inode));
    record = store_->child(record->inode, component.string());
    if (!record) return platform::fail(platform::Error(platform::kPOSIXErrorDomain, ENOENT, path + " does not exist"));
  }
  return std::move(*record);
}

platform::Status DomainMount::pinTree(const ItemRecord& record, bool pinned) {
  {
    std::lock_guard lock(pinMutex_);
    if (pinsStopping_) return platform::fail(stoppingError());
  }
  KESTRO_CHECK(store_->setPinned(record.inode, pinned));
  if (record.item.isDirectory || record.inode == kRootInode) {
    KESTRO_CHECK(sync_->ensureListed(record.inode));
    for (const auto& child : store_->children(record.inode)) KESTRO_CHECK(pinTree(child, pinned));
  } else if (pinned) {
    KESTRO_CHECK(ensureContents(record));
  }
  return platform::ok();
}

platform::Status DomainMount::pin(const std::string& path, bool pinned) {
  std::vector<std::thread> finished;
  platform::Status started = platform::ok();
  {
    std::lock_guard lock(pinMutex_);
    if (pinsStopping_) return platform::fail(stoppingError());
    for (auto it = pins_.begin(); it != pins_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      finished.push_back(std::move(it->thread));
      it = pins_.erase(it);
    }
    PinJob& job = pins_.emplace_back();
    job.path = path;
    job.pinned = pinned;
    try {
      job.thread = std::thread([this, &job] { runPin(job); });
    } catch (const std::system_error& e) {  // no thread could be started
      pins_.pop_back();
      started = platform::fail(platform::Error::posix(e.code().value()));
    }
  }
  for (auto& thread : finished) thread.join();
  return started;
}

// A pin's own thread: resolving the path may list folders and pinning
// downloads files, so none of it runs on the caller's thread.
void DomainMount::runPin(PinJob& job) {
  auto done = [&]() -> platform::Status {
    const ItemRecord record = KESTRO_TRY(resolve(job.path));
    KESTRO_CHECK(pinTree(record, job.pinned));
    if (!job.pinned) cache_->enforceCap();
    return platform::ok();
  }();
  if (!done) recordError(done.error(), std::string(job.pinned ? "pinning " : "unpinning ") + job.path);
  // The job stays in a list (the mount's, or stopPins' own) until joined.
  std::lock_guard lock(pinMutex_);
  job.done = true;
}

void DomainMount::stopPins() {
  std::list<PinJob> pins;
  {
    std::lock_guard lock(pinMutex_);
    pinsStopping_ = true;
    pins.swap(pins_);
  }
  for (auto& job : pins)
    if (job.thread.joinable()) job.thread.join();
}

void DomainMount::writeStatus(platform::JsonWriter& json) {
  // Names, paths and messages come from the disk and the service: any byte
  // that is not UTF-8 is shown as U+FFFD, so the answer stays JSON.
  const auto shown = [](std::string_view text) { return platform::replacingInvalidUtf8(text); };
  const auto state = gate_.state();
  json.beginObject();
  json.key("identifier").string(shown(config_.domain.identifier.rawValue));
  json.key("displayName").string(shown(config_.domain.displayName));
  json.key("mountPoint").string(shown(config_.mountPoint));
  json.key("state").string(state.name);
  if (state.reason) json.key("reason").string(shown(*state.reason));
  json.key("cacheBytes").number(static_cast<std::int64_t>(cache_->usedBytes()));
  json.key("cacheCapBytes").number(static_cast<std::int64_t>(cache_->capBytes()));
  const auto operations = store_->operations();
  std::vector<std::pair<std::string, bool>> pins;
  {
    std::lock_guard lock(pinMutex_);
    for (const auto& job : pins_)
      if (!job.done) pins.emplace_back(job.path, job.pinned);
  }
  // Pins and unpins under way, oldest first.
  json.key("pins").beginArray();
  for (const auto& [path, pinned] : pins)
    json.beginObject().key("path").string(shown(path)).key("pinned").boolean(pinned).endObject();
  json.endArray();
  std::lock_guard lock(mutex_);
  json.key("transfers").beginArray();
  auto writeTransfer = [&](const char* direction, const Transfer& transfer) {
    json.beginObject();
    json.key("direction").string(direction);
    json.key("identifier").string(shown(transfer.identifier));
    json.key("path").string(shown(transfer.path));
    const double fraction = transfer.progress ? transfer.progress->fractionCompleted() : 0;
    json.key("bytesDone").number(static_cast<std::int64_t>(fraction * static_cast<double>(transfer.bytesTotal)));
    json.key("bytesTotal").number(transfer.bytesTotal);
    json.endObject();
  };
  for (const auto& [inode, transfer] : transfers_) writeTransfer("download", transfer);
  for (const auto& [id, transfer] : uploading_) writeTransfer("upload", transfer);
  json.endArray();
  // Local changes the service has not confirmed, oldest first (at most 100).
  json.key("pendingCount").number(static_cast<std::int64_t>(operations.size()));
  json.key("pending").beginArray();
  for (std::size_t i = 0; i < operations.size() && i < 100; ++i) {
    const auto& op = operations[i];
    json.beginObject();
    json.key("kind").string(std::string(kindName(op.kind)));
    json.key("name").string(shown(op.name));
    json.key("state").string(std::string(stateName(op.state)));
    json.key("attempts").number(op.attempts);
    if (!op.lastError.empty()) json.key("lastError").string(shown(op.lastError));
    json.endObject();
  }
  json.endArray();
  json.key("lastErrors").beginArray();
  for (const auto& [time, message] : lastErrors_)
    json.beginObject().key("time").string(shown(time)).key("message").string(shown(message)).endObject();
  json.endArray();
  json.endObject();
}

}  // namespace fpd
