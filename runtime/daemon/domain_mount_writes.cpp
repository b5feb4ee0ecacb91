// The writing half of a mount: staged copies, the journal entries each change
// makes, and the upload queue's answers.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "conflict_copy_name.h"
#include "daemon_log.h"
#include "domain_mount.h"
#include "drive_core/drive_paths.h"
#include "durable_folder.h"
#include "errno_mapping.h"
#include "listing_filter.h"
#include "local_only_names.h"
#include "platform/encoding.h"
#include "recovery_folder.h"
#include "shown_attributes.h"

namespace fpd {

namespace {

using platform::ItemCapabilities;

platform::Error noSuchItem() { return platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem); }

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A local time in whole seconds, as the item rows keep the service's.
std::int64_t secondsOf(std::int64_t nanoseconds) {
  return nanoseconds / kNanosPerSecond - (nanoseconds % kNanosPerSecond < 0 ? 1 : 0);
}

// The bits a new item is asked to have are kept when it would not show them anyway.
platform::Status keepNewMode(ItemStore::Edit& edit, const ItemRecord& record, mode_t mode) {
  const mode_t bits = mode & 0777;
  if (bits == defaultPermissions(record)) return platform::ok();
  return edit.setLocalMode(record.inode, bits);
}

bool allows(const ItemRecord& record, std::uint64_t capability) { return record.item.capabilities & capability; }

bool isFolder(const ItemRecord& record) { return record.item.isDirectory || record.inode == kRootInode; }

// Names that live in the mount and never reach the service.
bool staysLocal(const std::string& name) { return isLocalOnlyName(name); }

// Of those, the ones nothing of the user's can be in: dropped, never put away.
bool disposable(const std::string& name) { return isDisposableLocalName(name); }

}  // namespace

std::int64_t DomainMount::nextTry() const { return nowMilliseconds() + settings_.writeBackDelay.count(); }

platform::Status DomainMount::checkNameLength(const std::string& name) {
  if (name.size() > 255) return platform::fail(platform::Error::posix(ENAMETOOLONG));
  return platform::ok();
}

platform::Status DomainMount::checkRoom(std::uint64_t more) const {
  struct statvfs st {};
  if (::statvfs(staging_->folder().c_str(), &st) != 0) return platform::ok();  // the write itself will tell
  const auto available = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  if (available < static_cast<unsigned __int128>(settings_.diskReserveBytes) + more)
    return platform::fail(platform::Error(platform::kPOSIXErrorDomain, ENOSPC,
                                          "the disk of " + staging_->folder() + " is down to its reserve"));
  return platform::ok();
}

platform::Status DomainMount::checkNewName(const std::string& name) {
  KESTRO_CHECK(checkNameLength(name));
  // The service keeps names as text: bytes that are not UTF-8 would be
  // refused there, after the program was told its file exists.
  if (!platform::isValidUtf8(name)) return platform::fail(platform::Error::posix(EILSEQ));
  return platform::ok();
}

bool DomainMount::allowsAdding(const ItemRecord& folder) const {
  // The top folder's record was made by the store, not listed: what the
  // extension says of its root decides.
  if (folder.inode == kRootInode && rootCapabilities_)
    return *rootCapabilities_ & ItemCapabilities::kAllowsAddingSubItems;
  return allows(folder, ItemCapabilities::kAllowsAddingSubItems);
}

platform::Status DomainMount::checkNewChild(std::uint64_t parent, const std::string& name, ItemRecord& folder) {
  KESTRO_CHECK(checkNewName(name));
  auto record = store_->item(parent);
  if (!record) return platform::fail(noSuchItem());
  if (!isFolder(*record)) return platform::fail(platform::Error::posix(ENOTDIR));
  if (!allowsAdding(*record)) return platform::fail(platform::Error::posix(EACCES));
  KESTRO_CHECK(sync_->ensureListed(parent));
  if (store_->child(parent, name)) return platform::fail(platform::Error::posix(EEXIST));
  folder = std::move(*record);
  return platform::ok();
}

platform::Result<DomainMount::Created> DomainMount::createFile(std::uint64_t parent, const std::string& name, int flags,
                                                               mode_t mode) {
  if (removing_) return platform::fail(platform::Error::posix(EROFS));
  ItemRecord folder;
  KESTRO_CHECK(checkNewChild(parent, name, folder));
  KESTRO_CHECK(checkRoom(0));
  const std::string staged = KESTRO_TRY(staging_->createEmpty());
  const bool journal = !staysLocal(name);
  const std::int64_t now = nowNanoseconds();
  const int fd = ::open(staging_->path(staged).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    staging_->remove(staged);
    return platform::fail(platform::Error::posix(code));
  }
  ItemRecord record;
  auto status = store_->edit([&](ItemStore::Edit& edit) -> platform::Status {
    if (edit.child(parent, name)) return platform::fail(platform::Error::posix(EEXIST));
    record = KESTRO_TRY(edit.addItem(parent, name, false, staged, 0, secondsOf(now)));
    if (journal) KESTRO_CHECK(edit.journalCreate(record.inode, OperationState::kHeld, 0));
    KESTRO_CHECK(keepNewMode(edit, record, mode));
    KESTRO_CHECK(edit.setLocalModified(parent, now));
    // The answer to the kernel shows the mode just kept: a program that
    // checks it (rsync) would otherwise leave it as it stands.
    if (auto kept = edit.item(record.inode)) record = std::move(*kept);
    return platform::ok();
  });
  if (!status) {
    ::close(fd);
    staging_->remove(staged);
    return platform::fail(status.error());
  }
  // Counted as written here until the handle's release, like any opener.
  store_->beginWriting(record.inode);
  {
    std::lock_guard lock(writingMutex_);
    writing_[record.inode] = Writing{staged, 1, true, false, journal, 0, now};
  }
  folderChanged(parent);
  countLookup(record.inode);
  Created created{std::move(record), std::make_unique<FileHandle>(FileHandle{0, fd, true, false})};
  created.handle->inode = created.record.inode;
  created.handle->direct = (flags & O_ACCMODE) == O_WRONLY;
  return created;
}

platform::Result<ItemRecord> DomainMount::makeDirectory(std::uint64_t parent, const std::string& name, mode_t mode) {
  if (removing_) return platform::fail(platform::Error::posix(EROFS));
  ItemRecord folder;
  KESTRO_CHECK(checkNewChild(parent, name, folder));
  ItemRecord record;
  KESTRO_CHECK(store_->edit([&](ItemStore::Edit& edit) -> platform::Status {
    if (edit.child(parent, name)) return platform::fail(platform::Error::posix(EEXIST));
    const std::int64_t now = nowNanoseconds();
    record = KESTRO_TRY(edit.addItem(parent, name, true, "", 0, secondsOf(now)));
    if (!staysLocal(name)) KESTRO_CHECK(edit.journalCreate(record.inode, OperationState::kQueued, 0));
    KESTRO_CHECK(keepNewMode(edit, record, mode));
    KESTRO_CHECK(edit.setLocalModified(parent, now));
    // The answer to the kernel shows the mode just kept: a program that
    // checks it (rsync) would otherwise leave it as it stands.
    if (auto kept = edit.item(record.inode)) record = std::move(*kept);
    return platform::ok();
  }));
  uploads_->wake();
  folderChanged(parent);
  countLookup(record.inode);
  return record;
}

std::uint64_t DomainMount::recordedAt(std::uint64_t inode) const {
  const auto it = recorded_.find(inode);
  return it == recorded_.end() ? recordsForgottenAt_ : it->second;
}

platform::Result<std::unique_ptr<FileHandle>> DomainMount::openForWriting(const ItemRecord& opened, int flags) {
  const std::uint64_t inode = opened.inode;
  const bool truncate = flags & O_TRUNC;
  // From here on the item counts as changed here in every decision the store
  // makes: what the service reports meanwhile waits, so the version read
  // below stays the base version of what this writer closes.
  store_->beginWriting(inode);
  bool registered = true;
  struct Unregister {
    ItemStore& store;
    std::uint64_t inode;
    bool& active;
    ~Unregister() {
      if (active) store.endWriting(inode);
    }
  } unregister{*store_, inode, registered};

  std::string staged;
  for (int attempt = 0;; ++attempt) {
    std::uint64_t recorded;
    {
      std::lock_guard lock(writingMutex_);
      if (auto it = writing_.find(inode); it != writing_.end()) {
        ++it->second.writers;
        staged = it->second.staged;
        break;
      }
      recorded = recordedAt(inode);
    }
    const auto record = store_->item(inode);
    if (!record) return platform::fail(noSuchItem());
    // The staged copy is reused unless it is being uploaded; then the writer
    // gets a copy, so that the upload sends what was closed. A truncating
    // writer starts a new one: readers of the staged copy keep reading whole
    // bytes instead of a file cut under them, which the kernel would show as
    // a run of NUL bytes of the old length.
    std::string candidate;
    bool fresh = false;
    bool reuse = false;
    if (!record->staged.empty() && !truncate) {
      std::lock_guard lock(writingMutex_);
      reuse = !sendingStaged_.contains(record->staged);
    }
    if (reuse) {
      candidate = record->staged;
    } else {
      fresh = true;
      if (truncate) {
        candidate = KESTRO_TRY(staging_->createEmpty());
      } else if (!record->staged.empty()) {
        KESTRO_CHECK(checkRoom(static_cast<std::uint64_t>(std::max<std::int64_t>(record->item.size, 0))));
        candidate = KESTRO_TRY(staging_->createCopy(staging_->path(record->staged)));
      } else {
        // Counted as open while its copy is made: the cache's cap may be
        // smaller than the file, and its download must not be evicted
        // before the staged copy holds its bytes.
        KESTRO_CHECK(checkRoom(static_cast<std::uint64_t>(std::max<std::int64_t>(record->item.size, 0))));
        cache_->opened(inode);
        auto copied = [&]() -> platform::Result<std::string> {
          const std::string cached = KESTRO_TRY(ensureContents(*record));
          return staging_->createCopy(cached);
        }();
        cache_->closed(inode);
        candidate = KESTRO_TRY(std::move(copied));
      }
    }
    enum class Outcome { kTaken, kJoined, kStale } outcome;
    {
      std::lock_guard lock(writingMutex_);
      if (auto it = writing_.find(inode); it != writing_.end()) {
        // Another opener got there first: this one writes into its copy.
        ++it->second.writers;
        staged = it->second.staged;
        outcome = Outcome::kJoined;
      } else if (recordedAt(inode) != recorded || (reuse && sendingStaged_.contains(candidate))) {
        // A writer of this item recorded new bytes since the copy was taken,
        // or the reused copy went out to the service: take it again.
        outcome = Outcome::kStale;
      } else {
        writing_[inode] = Writing{candidate,
                                  1,
                                  false,
                                  fresh && !reuse,
                                  !staysLocal(record->item.name),
                                  record->item.size,
                                  shownModifiedNs(*record)};
        staged = candidate;
        outcome = Outcome::kTaken;
      }
    }
    if (outcome == Outcome::kTaken) break;
    if (fresh) staging_->remove(candidate);
    if (outcome == Outcome::kJoined) break;
    // Each round follows a record of another writer's bytes: a file rewritten
    // without pause by others. Refused rather than opened on stale bytes.
    if (attempt >= 20) return platform::fail(platform::Error::posix(EAGAIN));
  }
  const int fd = ::open(staging_->path(staged).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    std::lock_guard lock(writingMutex_);
    if (auto it = writing_.find(inode); it != writing_.end() && --it->second.writers == 0) writing_.erase(it);
    return platform::fail(platform::Error::posix(code));
  }
  if (truncate) {
    if (::ftruncate(fd, 0) != 0) {
      const int code = errno;
      ::close(fd);
      std::lock_guard lock(writingMutex_);
      if (auto it = writing_.find(inode); it != writing_.end() && --it->second.writers == 0) writing_.erase(it);
      return platform::fail(platform::Error::posix(code));
    }
    std::lock_guard lock(writingMutex_);
    auto& w = writing_[inode];
    w.size = 0;
    w.modifiedNs = nowNanoseconds();
    w.dirty = true;
  }
  {
    std::lock_guard lock(mutex_);
    kernelVersions_.erase(inode);
  }
  registered = false;  // the handle's release ends it
  return std::make_unique<FileHandle>(FileHandle{inode, fd, true, false});
}

platform::Result<std::size_t> DomainMount::write(FileHandle& handle, const char* data, std::size_t size, off_t offset) {
  if (removing_) return platform::fail(platform::Error::posix(EROFS));
  if (!handle.writable) return platform::fail(platform::Error::posix(EBADF));
  std::int64_t shownSize = 0;
  {
    std::lock_guard lock(writingMutex_);
    if (auto it = writing_.find(handle.inode); it != writing_.end()) shownSize = it->second.size;
  }
  // Bytes past the file's end take disk space: short of the reserve they are
  // refused, so that the store can still record what was written.
  const std::int64_t end = offset + static_cast<std::int64_t>(size);
  if (end > shownSize) KESTRO_CHECK(checkRoom(static_cast<std::uint64_t>(end - shownSize)));
  std::size_t done = 0;
  int failure = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(handle.fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // What reached the staged copy counts, also before a failure: the size
  // shown is what is staged.
  if (done > 0) {
    std::lock_guard lock(writingMutex_);
    if (auto it = writing_.find(handle.inode); it != writing_.end()) {
      it->second.dirty = true;
      it->second.size = std::max<std::int64_t>(it->second.size, offset + static_cast<off_t>(done));
      it->second.modifiedNs = nowNanoseconds();
    }
  }
  if (done == 0 && failure) return platform::fail(platform::Error::posix(failure));
  return done;
}

platform::Status DomainMount::recordWriting(std::uint64_t inode, bool closing, bool durable) {
  Writing w;
  {
    std::lock_guard lock(writingMutex_);
    auto it = writing_.find(inode);
    if (it == writing_.end()) return platform::ok();
    w = it->second;
    it->second.dirty = false;
  }
  platform::Status status = platform::ok();
  bool stranded = false;
  std::string replaced;  // the staged copy this record's new one takes over from
  if (w.dirty || durable) {
    // The staged bytes (and the staged file's name, when it was made for
    // this opening) are on the disk before the journal entry that points at
    // them: the store's commits reach the disk at any checkpoint or any
    // program's fsync, and one must never point at bytes a power cut took.
    // The entry itself stays in the kernel, where it outlives the daemon; a
    // program's fsync puts it on the disk too before it returns.
    const int fd = ::open(staging_->path(w.staged).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fsync(fd) != 0 || ::fstat(fd, &st) != 0) {
      status = platform::fail(platform::Error::posix(errno));
    } else {
      w.size = st.st_size;
    }
    if (fd >= 0) ::close(fd);
    if (status && (w.fresh || durable)) status = syncFolder(staging_->folder());
  }
  if (w.dirty) {
    if (status) {
      status = store_->edit([&](ItemStore::Edit& edit) -> platform::Status {
        const auto record = edit.item(inode);
        if (!record) {
          // Deleted here while open, the bytes go with it, as on a local disk.
          // Gone with a folder the service deleted, they are the user's last
          // edit: kept for the recovery folder once the last writer closes.
          const auto removedAt = edit.removedWhileWritten(inode);
          if (!removedAt || !w.journal) return platform::ok();
          stranded = true;
          return edit.strand(w.staged, *removedAt);
        }
        replaced = record->staged != w.staged ? record->staged : std::string();
        KESTRO_CHECK(edit.setContents(inode, w.staged, w.size, secondsOf(w.modifiedNs)));
        KESTRO_CHECK(edit.setLocalModified(inode, w.modifiedNs));
        if (w.journal && !staysLocal(record->item.name))
          KESTRO_CHECK(edit.journalChange(inode, kContentsField, nextTry()));
        return platform::ok();
      });
    }
    if (!status) {
      std::lock_guard lock(writingMutex_);
      if (auto it = writing_.find(inode); it != writing_.end()) it->second.dirty = true;
    }
  }
  if (status && durable) status = store_->syncToDisk();
  bool unused = false;
  {
    std::lock_guard lock(writingMutex_);
    if (w.dirty) {
      // Openers that copied the bytes before this record take them again.
      if (recorded_.size() > 100000) {
        recorded_.clear();
        recordsForgottenAt_ = writingGeneration_ + 1;
      }
      recorded_[inode] = ++writingGeneration_;
    }
    auto it = writing_.find(inode);
    // A flush before the last close may have kept the bytes already.
    if (it != writing_.end()) stranded = it->second.stranded |= stranded;
    if (closing && it != writing_.end() && it->second.writers == 0) {
      unused = !w.dirty && it->second.fresh && !it->second.dirty;
      writing_.erase(it);
    }
  }
  if (unused) stagedFileUnused(w.staged);
  if (status) stagedFileUnused(replaced);
  if (stranded && closing) recoverStranded();
  if (w.dirty && !stranded) uploads_->wake(nextTry());
  return status;
}

platform::Status DomainMount::flushFile(FileHandle& handle) {
  if (!handle.writable) return platform::ok();
  return recordWriting(handle.inode, false);
}

platform::Status DomainMount::syncFile(FileHandle& handle) {
  if (!handle.writable) return platform::ok();
  return recordWriting(handle.inode, false, true);
}

bool DomainMount::emptyStagedCopy(const std::string& staged) {
  if (staged.empty()) return false;
  {
    std::lock_guard lock(writingMutex_);
    if (sendingStaged_.contains(staged)) return false;
    for (const auto& [inode, w] : writing_)
      if (w.staged == staged) return false;
  }
  return ::truncate(staging_->path(staged).c_str(), 0) == 0;
}

void DomainMount::stagedFileUnused(const std::string& staged) {
  if (staged.empty()) return;
  {
    std::lock_guard lock(writingMutex_);
    if (sendingStaged_.contains(staged)) return;
    for (const auto& [inode, w] : writing_)
      if (w.staged == staged) return;
  }
  for (const auto& name : store_->stagedFiles())
    if (name == staged) return;
  // The store's word that nothing needs the file reaches the disk before the
  // file goes: a disk may keep the removal and lose the word in a power cut,
  // leaving a journal entry whose bytes are gone. Unsynced, the file stays
  // until the next start.
  if (!store_->syncToDisk()) return;
  staging_->remove(staged);
}

platform::Result<ItemRecord> DomainMount::changeAttributes(std::uint64_t inode, const AttributeChange& change,
                                                           FileHandle* handle) {
  if (removing_ && change.size) return platform::fail(platform::Error::posix(EROFS));
  auto record = store_->item(inode);
  if (!record) return platform::fail(noSuchItem());
  if (change.mode && !permissionsKeepable(*record, *change.mode)) return platform::fail(platform::Error::posix(EPERM));
  if (change.size) {
    if (isFolder(*record)) return platform::fail(platform::Error::posix(EISDIR));
    if (!allows(*record, ItemCapabilities::kAllowsWriting)) return platform::fail(platform::Error::posix(EACCES));
    std::unique_ptr<FileHandle> own;
    FileHandle* target = handle && handle->writable ? handle : nullptr;
    if (!target) {
      own = KESTRO_TRY(openForWriting(*record, *change.size == 0 ? O_TRUNC : 0));
      target = own.get();
    }
    if (::ftruncate(target->fd, *change.size) != 0) {
      const int code = errno;
      if (own) releaseFile(std::move(own));
      return platform::fail(platform::Error::posix(code));
    }
    {
      std::lock_guard lock(writingMutex_);
      auto& w = writing_[inode];
      w.size = *change.size;
      w.modifiedNs = change.modifiedNs.value_or(nowNanoseconds());
      w.dirty = true;
    }
    if (own) releaseFile(std::move(own));
  }
  if (change.modifiedNs) {
    {
      std::lock_guard lock(writingMutex_);
      if (auto it = writing_.find(inode); it != writing_.end()) it->second.modifiedNs = *change.modifiedNs;
    }
    // Kept at once: a file not written again keeps it without a record.
    KESTRO_CHECK(store_->setLocalModified(inode, *change.modifiedNs));
  }
  if (change.mode) KESTRO_CHECK(store_->setLocalMode(inode, static_cast<std::uint32_t>(*change.mode)));
  record = store_->item(inode);
  if (!record) return platform::fail(noSuchItem());
  return std::move(*record);
}

platform::Status DomainMount::makeLink(std::uint64_t parent, const std::string& name) {
  KESTRO_CHECK(checkNameLength(name));
  KESTRO_CHECK(sync_->ensureListed(parent));
  if (store_->child(parent, name)) return platform::fail(platform::Error::posix(EEXIST));
  return platform::fail(platform::Error::posix(EPERM));
}

platform::Status DomainMount::removeFile(std::uint64_t parent, const std::string& name) {
  if (removing_) return platform::fail(platform::Error::posix(EROFS));
  KESTRO_CHECK(sync_->ensureListed(parent));
  const auto record = store_->child(parent, name);
  if (!record) return platform::fail(noSuchItem());
  if (isFolder(*record)) return platform::fail(platform::Error::posix(EISDIR));
  if (!allows(*record, ItemCapabilities::kAllowsDeleting)) return platform::fail(platform::Error::posix(EACCES));
  // An item written under this one's name on the service, not sent yet,
  // takes its place there: an editor's "rename the original away, write the
  // new file, delete the original" becomes one modify.
  std::optional<ItemRecord> successor;
  if (!isProvisional(record->item.identifier)) {
    const auto path = drive_core::DrivePaths::path({record->item.identifier});
    if (path) {
      const auto folder =
          store_->byIdentifier(drive_core::DrivePaths::identifier(drive_core::DrivePaths::parent(*path)).rawValue);
      const auto slash = path->rfind('/');
      const std::string serviceName = slash == std::string::npos ? *path : path->substr(slash + 1);
      if (folder) successor = store_->child(folder->inode, serviceName);
      if (successor && (successor->inode == record->inode || isFolder(*successor))) successor.reset();
    }
  }
  const auto remove = [&] {
    return store_->edit([&](ItemStore::Edit& edit) -> platform::Status {
      KESTRO_CHECK(edit.setLocalModified(parent, nowNanoseconds()));
      if (successor && edit.hasUnsentCreate(successor->inode))
        return edit.adoptIdentity(record->inode, successor->inode, nextTry());
      if (!staysLocal(record->item.name)) KESTRO_CHECK(edit.journalDelete(record->inode, nextTry()));
      return edit.removeItem(record->inode);
    });
  };
  auto removed = remove();
  // On a full disk the store may have no room to record the removal: the
  // file's staged bytes, which the removal drops anyway, make the room.
  if (!removed && errnoFor(removed.error()) == ENOSPC && emptyStagedCopy(record->staged)) removed = remove();
  KESTRO_CHECK(removed);
  noteRemoved(*record);
  stagedFileUnused(record->staged);
  uploads_->wake();
  return platform::ok();
}

platform::Status DomainMount::removeDirectory(std::uint64_t parent, const std::string& name) {
  if (removing_) return platform::fail(platform::Error::posix(EROFS));
  KESTRO_CHECK(sync_->ensureListed(parent));
  const auto record = store_->child(parent, name);
  if (!record) return platform::fail(noSuchItem());
  if (!isFolder(*record)) return platform::fail(platform::Error::posix(ENOTDIR));
  if (!allows(*record, ItemCapabilities::kAllowsDeleting)) return platform::fail(platform::Error::posix(EACCES));
  KESTRO_CHECK(sync_->ensureListed(record->inode));
  KESTRO_CHECK(store_->edit([&](ItemStore::Edit& edit) -> platform::Status {
    if (edit.hasChildren(record->inode)) return platform::fail(platform::Error::posix(ENOTEMPTY));
    KESTRO_CHECK(edit.setLocalModified(parent, nowNanoseconds()));
    if (!staysLocal(record->item.name)) KESTRO_CHECK(edit.journalDelete(record->inode, 0));
    return edit.removeItem(record->inode);
  }));
  noteRemoved(*record);
  uploads_->wake();
  return platform::ok();
}

platform::Status DomainMount::rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                                     const std::string& newName, unsigned int flags) {
  if (removing_) return platform::fail(platform::Error::posix(EROFS));
  if (flags & RENAME_EXCHANGE) return platform::fail(platform::Error::posix(EINVAL));
  // Refused here: the service would refuse the move later, and the mount
  // and the service would differ from then on.
  KESTRO_CHECK(checkNewName(newName));
  KESTRO_CHECK(sync_->ensureListed(parent));
  const auto source = store_->child(parent, name);
  if (!source) return platform::fail(noSuchItem());
  // The service's items carry no reparenting capability: a move is a rename of
  // the item's path, allowed with renaming.
  if (!allows(*source, ItemCapabilities::kAllowsRenaming) && !allows(*source, ItemCapabilities::kAllowsReparenting))
    return platform::fail(platform::Error::posix(EACCES));
  if (newParent != parent) {
    const auto folder = store_->item(newParent);
    if (!folder) return platform::fail(noSuchItem());
    if (!isFolder(*folder)) return platform::fail(platform::Error::posix(ENOTDIR));
    if (!allowsAdding(*folder)) return platform::fail(platform::Error::posix(EACCES));
    KESTRO_CHECK(sync_->ensureListed(newParent));
    // A folder never goes below itself.
    for (auto above = folder; above && above->inode != kRootInode; above = store_->item(above->parent)) {
      if (above->inode == source->inode) return platform::fail(platform::Error::posix(EINVAL));
    }
  }
  const auto target = store_->child(newParent, newName);
  if (target && target->inode == source->inode) return platform::ok();
  if (target) {
    if (flags & RENAME_NOREPLACE) return platform::fail(platform::Error::posix(EEXIST));
    if (isFolder(*target) && !isFolder(*source)) return platform::fail(platform::Error::posix(EISDIR));
    if (!isFolder(*target) && isFolder(*source)) return platform::fail(platform::Error::posix(ENOTDIR));
    if (!allows(*target, ItemCapabilities::kAllowsDeleting)) return platform::fail(platform::Error::posix(EACCES));
  }
  const bool sourceLocal = staysLocal(source->item.name);
  const bool targetLocal = staysLocal(newName);
  KESTRO_CHECK(store_->edit([&](ItemStore::Edit& edit) -> platform::Status {
    const std::int64_t now = nowNanoseconds();
    KESTRO_CHECK(edit.setLocalModified(parent, now));
    if (newParent != parent) KESTRO_CHECK(edit.setLocalModified(newParent, now));
    bool adopted = false;
    if (target) {
      if (edit.hasChildren(target->inode)) return platform::fail(platform::Error::posix(ENOTEMPTY));
      // A new file put over an existing one becomes a modify of the existing one.
      if (!isFolder(*source) && !targetLocal && !isProvisional(target->item.identifier) &&
          (sourceLocal || edit.hasUnsentCreate(source->inode))) {
        if (sourceLocal) KESTRO_CHECK(edit.journalCreate(source->inode, OperationState::kQueued, nextTry()));
        KESTRO_CHECK(edit.adoptIdentity(target->inode, source->inode, nextTry()));
        adopted = true;
      } else {
        if (!staysLocal(target->item.name)) KESTRO_CHECK(edit.journalDelete(target->inode, nextTry()));
        KESTRO_CHECK(edit.removeItem(target->inode));
      }
    }
    KESTRO_CHECK(edit.move(source->inode, newParent, newName));
    if (adopted) return platform::ok();
    if (sourceLocal && !targetLocal) return edit.journalCreate(source->inode, OperationState::kQueued, nextTry());
    if (!sourceLocal && targetLocal) return edit.journalDelete(source->inode, nextTry());
    if (sourceLocal) return platform::ok();
    return edit.journalChange(source->inode, kLocationField, isFolder(*source) ? 0 : nextTry());
  }));
  folderChanged(parent);
  folderChanged(newParent);
  if (target) {
    noteRemoved(*target);
    stagedFileUnused(target->staged);
  }
  uploads_->wake();
  return platform::ok();
}

void DomainMount::beginRemoval() {
  removing_ = true;
  logLine(label_ + ": being removed; writes are refused from now on");
}

std::vector<UnsentEdit> DomainMount::takeUnsentEdits() {
  // What is on its way is cancelled, not waited for: an upload cut short
  // stays in the journal and is listed below with the rest.
  stopTransfers();
  uploads_->stop();
  sync_->stop();
  stopPins();
  // Programs that close files during the unmount's grace period record their
  // last bytes: the list is taken once nothing can record any more.
  unmount();
  std::vector<UnsentEdit> edits;
  const std::string prefix = config_.mountPoint + "/";
  for (const auto& record : store_->stagedItems()) {
    if (disposable(record.item.name)) continue;
    std::string path = pathOf(record);
    if (path.rfind(prefix, 0) == 0) path.erase(0, prefix.size());
    edits.push_back({staging_->path(record.staged), path});
  }
  for (const auto& stranded : store_->strandedEdits()) {
    if (!disposable(std::filesystem::path(stranded.drivePath).filename()))
      edits.push_back({staging_->path(stranded.stagedFile), stranded.drivePath});
  }
  return edits;
}

std::string DomainMount::recoveryLabel() const {
  return config_.domain.displayName.empty() ? config_.domain.identifier.rawValue : config_.domain.displayName;
}

void DomainMount::recoverStranded() {
  std::lock_guard guard(strandedMutex_);
  std::vector<UnsentEdit> edits;
  std::vector<std::string> files;
  std::set<std::string> open;
  {
    std::lock_guard lock(writingMutex_);
    for (const auto& [inode, w] : writing_) open.insert(w.staged);
  }
  for (const auto& stranded : store_->strandedEdits()) {
    // A program still writes it: put away once it closed, with all its bytes.
    if (open.contains(stranded.stagedFile)) continue;
    if (disposable(std::filesystem::path(stranded.drivePath).filename())) {
      // A lock or swap file of a program: nothing of the user's to keep.
      staging_->remove(stranded.stagedFile);
      (void)store_->forgetStranded(stranded.stagedFile);
      continue;
    }
    edits.push_back({staging_->path(stranded.stagedFile), stranded.drivePath});
    files.push_back(stranded.stagedFile);
  }
  if (edits.empty()) return;
  auto report = putAwayUnsentEdits(label_, recoveryLabel(), edits);
  if (!report) {
    recordError(report.error(), "putting away edits of a folder deleted on the service (kept, tried again at start)");
    return;
  }
  // What moved is forgotten; what stayed is still recorded and tried again.
  for (const auto& file : files) {
    std::error_code ec;
    if (!std::filesystem::exists(staging_->path(file), ec) && !ec) (void)store_->forgetStranded(file);
  }
  for (const auto& left : report->left) {
    recordError(left.error, "putting away " + left.drivePath + " (kept, tried again at start)");
  }
  if (report->moved.empty()) return;
  const std::string message = std::to_string(report->moved.size()) +
                              " edit(s) not yet on the service were in a folder deleted there; they were moved to " +
                              report->folder + ".";
  recordProblem(message);
  if (notify_) notify_(config_.domain.displayName, message);
}

// --- the upload queue's side ---

bool DomainMount::beginUpload(const Operation& op, const std::string& stagedFile, std::int64_t bytes) {
  {
    std::lock_guard lock(writingMutex_);
    if (writing_.contains(op.inode)) return false;
    sendingStaged_.insert(stagedFile);
  }
  const auto record = store_->item(op.inode);
  std::lock_guard lock(mutex_);
  uploading_[op.id] =
      Transfer{record ? record->item.identifier : std::string(), record ? pathOf(*record) : op.name, bytes, nullptr};
  return true;
}

void DomainMount::uploadProgress(const Operation& op, std::shared_ptr<const platform::Progress> progress) {
  std::lock_guard lock(mutex_);
  if (auto it = uploading_.find(op.id); it != uploading_.end()) it->second.progress = std::move(progress);
}

void DomainMount::endUpload(const Operation& op, const std::string& stagedFile) {
  {
    std::lock_guard lock(mutex_);
    uploading_.erase(op.id);
  }
  std::lock_guard lock(writingMutex_);
  sendingStaged_.erase(stagedFile);
}

std::optional<std::string> DomainMount::cachedContents(const ItemRecord& record) {
  auto path = ensureContents(record);
  if (!path) return std::nullopt;
  return std::move(*path);
}

void DomainMount::confirmed(const Operation& op, const ItemStore::Confirmed& confirmed, const std::string& stagedFile) {
  if (!confirmed.record) {
    stagedFileUnused(stagedFile);
    return;
  }
  const auto& record = *confirmed.record;
  if (confirmed.stagedIsCurrent && !stagedFile.empty()) {
    // The bytes just sent are the service's version: they become the cached
    // contents, and the kernel's pages stay valid.
    bool writing;
    {
      std::lock_guard lock(writingMutex_);
      writing = sendingStaged_.contains(stagedFile);
      for (const auto& [inode, w] : writing_) writing |= w.staged == stagedFile;
    }
    if (!writing) {
      // The store's confirmation reaches the disk before the staged file
      // leaves its folder (see stagedFileUnused); unsynced, the file stays
      // staged and goes at the next start.
      if (auto synced = store_->syncToDisk(); !synced) {
        recordError(synced.error(), "caching " + record.item.name);
      } else if (auto adopted = cache_->adopt(record.inode, record.item.contentVersion, staging_->path(stagedFile));
                 !adopted) {
        recordError(adopted.error(), "caching " + record.item.name);
      }
    }
  } else {
    stagedFileUnused(stagedFile);
  }
  StoreChanges changes;
  changes.attributes.push_back(record.inode);
  notifier_.post(changes);
  (void)op;
}

bool DomainMount::conflicted(const Operation& op, const ItemRecord& record) {
  // Both sides stay: the service's version in the file, the local bytes in a
  // conflict copy beside it, sent as a new item. While a program still writes
  // the file nothing is settled: its bytes would land on the service's
  // version at its close; the entry goes again after it.
  if (settleConflict(store_->beingWritten(op.inode), true) == ConflictAction::kWaitForWriter) return false;
  auto current = gate_.run([&] { return client_->item(platform::ItemIdentifier{record.item.identifier}); });
  if (!current) {
    if (current.error().is(platform::kFileProviderErrorDomain, platform::fileprovider_error::kNoSuchItem) &&
        settleConflict(store_->beingWritten(op.inode), false) == ConflictAction::kSendAsNew) {
      (void)store_->turnIntoCreate(op.id);
      return true;
    }
    return false;
  }
  const ReportedItem answer = reportedItem(**current);
  // An upload whose answer was lost (a dropped connection, a timeout after
  // the service had the bytes) left the service with these very bytes: that
  // is no conflict, and a copy would only duplicate them.
  if (!record.staged.empty() && holdsTheSameBytes(answer, record)) return confirmLanded(op, answer, record);
  std::string copyName;
  bool wait = false;
  auto status = store_->edit([&](ItemStore::Edit& edit) -> platform::Status {
    const auto local = edit.item(op.inode);
    if (!local) return platform::ok();
    if (settleConflict(edit.beingWritten(op.inode), true) == ConflictAction::kWaitForWriter) {
      wait = true;
      return platform::ok();
    }
    copyName = KESTRO_TRY(
        freeConflictCopyName(local->item.name, std::chrono::system_clock::now(),
                             [&](const std::string& name) { return edit.child(local->parent, name).has_value(); }));
    if (!local->staged.empty()) {
      const auto copy = KESTRO_TRY(
          edit.addItem(local->parent, copyName, false, local->staged, local->item.size, local->item.modified));
      KESTRO_CHECK(edit.journalCreate(copy.inode, OperationState::kQueued, 0));
    }
    return edit.setContents(op.inode, "", answer.size, answer.modified);
  });
  if (!status) {
    recordError(status.error(), "keeping both versions of " + record.item.name);
    return false;
  }
  if (wait) return false;
  auto confirmedNow = store_->confirmOperation(op.id, &answer, movedChildIdentifier);
  if (!confirmedNow) {
    recordError(confirmedNow.error(), "keeping both versions of " + record.item.name);
    return false;
  }
  StoreChanges changes;
  changes.contents.push_back(op.inode);
  changes.attributes.push_back(op.inode);
  changes.entries.emplace_back(record.parent, copyName);
  onChanges(changes);
  logLine(label_ + ": " + record.item.name + " changed on the service and here; the local version is " + copyName);
  if (notify_)
    notify_(config_.domain.displayName,
            record.item.name + " was changed elsewhere too. Your version is kept as " + copyName + ".");
  uploads_->wake();
  return true;
}

void DomainMount::refused(const Operation& op, const platform::Error& error) {
  recordError(error, "the service refused " + std::string(kindName(op.kind)) + " of " + op.name);
  if (!notify_) return;
  // A refused delete leaves nothing here: the item stays on the service.
  if (op.kind == OperationKind::kDelete) {
    notify_(config_.domain.displayName, "Not deleted on the service: " + op.name + " (" +
                                            error.localizedDescriptionText() + "). It is still there.");
    return;
  }
  notify_(config_.domain.displayName,
          "Not synchronized: " + op.name + " (" + error.localizedDescriptionText() + "). It is kept on this computer.");
}

void DomainMount::failedForNow(const Operation& op, const platform::Error& error) {
  if (op.attempts == 0) recordError(error, "uploading " + op.name + " (will retry)");
}

}  // namespace fpd
