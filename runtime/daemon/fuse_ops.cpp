// Answers the kernel's low-level FUSE requests by turning them into calls on the DomainMount kept
// as the session's user data and sending back its result or a mapped errno. Inodes handed out in
// replies count as lookups, which the mount gets back through forget. Open files and folders
// travel between requests as raw pointers in fi->fh: a successful open, create or opendir gives
// the pointer away, and release or releasedir takes it back. Handlers that may fail run their body
// inside guarded. The version macro has to stand before the libfuse header, which picks its API by
// it.
#define FUSE_USE_VERSION 35
#include "fuse_ops.h"

#include <fuse_lowlevel.h>

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <string>

#include "daemon_log.h"
#include "domain_mount.h"
#include "errno_mapping.h"
#include "shown_attributes.h"

namespace fpd {

namespace {

// The cast is unchecked: the session must have been created with a DomainMount as its user data,
// and that mount must outlive every request.
DomainMount& mountOf(fuse_req_t req) { return *static_cast<DomainMount*>(fuse_req_userdata(req)); }

// Answering ends the request, so callers return straight after this and do not touch req again.
void replyError(fuse_req_t req, const platform::Error& error) { fuse_reply_err(req, errnoFor(error)); }

// The generation is constant, so the inode number alone identifies an item to the kernel. A
// delivered entry makes the kernel hold one lookup on the inode; callers hand that lookup back
// with forget when their reply fails.
fuse_entry_param entryOf(DomainMount& mount, const ItemRecord& record) {
  fuse_entry_param entry{};
  entry.ino = record.inode;
  entry.generation = 1;
  entry.attr = mount.statOf(record);
  entry.attr_timeout = mount.timeout();
  entry.entry_timeout = mount.timeout();
  return entry;
}

// Exceptions never cross into libfuse's C frames: a request that throws gets EIO.
template <typename Body>
void guarded(fuse_req_t req, Body&& body) {
  // A body must not throw once it has replied, because the handler below would answer the same
  // request a second time.
  try {
    body();
  } catch (const std::exception& e) {
    logLine(std::string("request failed: ") + e.what());
    fuse_reply_err(req, EIO);
  }
}

void opInit(void*, fuse_conn_info* conn) {
  // Listings always come with attributes: one readdirplus, no per-entry lookups.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // In adaptive mode the kernel may choose plain readdir, whose entries carry no attributes.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // Only bits found in capable may be requested; libfuse refuses to start a session that wants
  // more. Splicing lets opRead's replies go from the file to the kernel without a copy through
  // user memory.
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
  // The page cache is dropped explicitly (inval_inode) when a version changes.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    auto& mount = mountOf(req);
    auto record = mount.lookup(parent, name);
    if (!record) {
      // The test is on the mapped errno, so every error that maps to ENOENT is treated as an
      // absent name.
      if (errnoFor(record.error()) == ENOENT) {
        // A negative entry, dropped by inval_entry when the name appears.
        fuse_entry_param negative{};
        // The inode stays zero, which together with a timeout tells the kernel to remember the
        // absence. A plain ENOENT reply would not be remembered, and each further probe for the
        // name would come back here.
        negative.entry_timeout = mount.timeout();
        fuse_reply_entry(req, &negative);
        return;
      }
      return replyError(req, record.error());
    }
    const auto entry = entryOf(mount, *record);
    // When the reply fails the kernel never learned of the inode and will send no forget for it,
    // so its one lookup is given back here.
    if (fuse_reply_entry(req, &entry) != 0) mount.forget(record->inode, 1);
  });
}

// The kernel expects no answer to a forget; fuse_reply_none only frees the request. One call may
// return several lookups: after three lookups of an inode, a single forget can carry nlookup 3.
void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  mountOf(req).forget(ino, nlookup);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  auto& mount = mountOf(req);
  for (size_t i = 0; i < count; ++i) mount.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  guarded(req, [&] {
    auto& mount = mountOf(req);
    auto st = mount.statOfInode(ino);
    if (!st) return replyError(req, st.error());
    fuse_reply_attr(req, &*st, mount.timeout());
  });
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&] {
    auto handle = mountOf(req).openDirectory(ino);
    if (!handle) return replyError(req, handle.error());
    // The kernel may answer later readdirs of this folder from its own copy;
    // keep_cache says whether the copy it has is still current. An empty
    // listing is never kept: the kernel's copy of it has no page that
    // inval_inode could drop, so it would hide the first entry to arrive.
    auto& mount = mountOf(req);
    // Loaded before the reply because both cache flags below depend on the entries.
    mount.loadDirectory(**handle);
    fi->cache_readdir = (*handle)->entries.empty() ? 0 : 1;
    // Both conditions are needed: an empty folder gets 0 here even when the handle says its cache
    // is current.
    fi->keep_cache = (*handle)->keepCache && fi->cache_readdir ? 1 : 0;
    fi->fh = reinterpret_cast<uint64_t>(handle->release());
    // Ownership passed to fi->fh above. If the open was not delivered, no releasedir will follow,
    // so the handle is deleted here.
    if (fuse_reply_open(req, fi) != 0) delete reinterpret_cast<DirectoryHandle*>(fi->fh);
  });
}

// Fills one reply with entries starting at index offset. Each entry carries the index after its
// own as the place to resume: with five entries and offset 2, the first one sent is entries[2],
// marked 3. An offset at or past the end gives an empty buffer, which the kernel reads as the end
// of the folder.
void readDirectory(fuse_req_t req, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
  guarded(req, [&] {
    auto& mount = mountOf(req);
    auto* handle = reinterpret_cast<DirectoryHandle*>(fi->fh);
    mount.loadDirectory(*handle);
    std::string buffer(size, '\0');
    size_t used = 0;
    for (size_t i = static_cast<size_t>(offset); i < handle->entries.size(); ++i) {
      const auto& e = handle->entries[i];
      const off_t next = static_cast<off_t>(i + 1);
      // A skipped entry still uses up its index, so the resume offsets of those after it do not
      // shift.
      if (plus && !mount.stillListed(handle->removals, e.inode)) continue;
      size_t needed;
      if (plus) {
        fuse_entry_param entry{};
        entry.ino = e.inode;
        entry.generation = 1;
        entry.attr = e.attributes;
        entry.attr_timeout = mount.timeout();
        entry.entry_timeout = mount.timeout();
        needed = fuse_add_direntry_plus(req, buffer.data() + used, size - used, e.name.c_str(), &entry, next);
      } else {
        needed = fuse_add_direntry(req, buffer.data() + used, size - used, e.name.c_str(), &e.attributes, next);
      }
      // libfuse returns the size an entry needs but writes nothing when it does not fit: with 16
      // bytes left and 32 needed, the loop stops and the kernel asks again from the last offset it
      // got. The lookup is counted only past this check, so an entry left out is not counted.
      if (needed > size - used) break;
      used += needed;
      // Every entry readdirplus hands over counts as a lookup of its inode.
      if (plus) mount.countLookup(e.inode);
    }
    fuse_reply_buf(req, buffer.data(), used);
  });
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  readDirectory(req, size, offset, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  readDirectory(req, size, offset, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // Ends the ownership that opOpendir put into fi->fh; nothing may use the handle after this.
  delete reinterpret_cast<DirectoryHandle*>(fi->fh);
  fuse_reply_err(req, 0);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&] {
    auto& mount = mountOf(req);
    auto opened = mount.openFile(ino, fi->flags);
    if (!opened) return replyError(req, opened.error());
    fi->keep_cache = opened->keepCache ? 1 : 0;
    fi->fh = reinterpret_cast<uint64_t>(opened->handle.release());
    // An undelivered open gets no release request, so the handle goes back to the mount here, by
    // the same path as in opRelease.
    if (fuse_reply_open(req, fi) != 0)
      mount.releaseFile(std::unique_ptr<FileHandle>(reinterpret_cast<FileHandle*>(fi->fh)));
  });
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  const auto* handle = reinterpret_cast<const FileHandle*>(fi->fh);
  // Served from the cached file's descriptor; libfuse splices when it can.
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  // FD_SEEK makes libfuse read at pos instead of the descriptor's own position, so concurrent
  // reads through one handle do not disturb each other.
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = handle->fd;
  buf.buf[0].pos = offset;
  // The request is gone once answered, and the handle may be released at
  // once after: what is needed of them is taken before.
  auto& mount = mountOf(req);
  // True only when the read asks for bytes beyond the end: for a size of 10000, 4096 bytes at 8192
  // reach to 12288 and count, while a read ending exactly at 10000 does not.
  const bool reachesEnd = handle->cached && offset + static_cast<off_t>(size) > handle->size;
  const std::uint64_t inode = handle->inode;
  const std::int64_t handleSize = handle->size;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
  // After the reply: the kernel has taken the short read's size by now.
  if (reachesEnd) mount.readReachedEnd(inode, handleSize);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // Rebuilding the unique_ptr takes back the ownership given away at open or create, so this must
  // happen once per handle.
  mountOf(req).releaseFile(std::unique_ptr<FileHandle>(reinterpret_cast<FileHandle*>(fi->fh)));
  fuse_reply_err(req, 0);
}

void replyEntry(fuse_req_t req, DomainMount& mount, const ItemRecord& record) {
  const auto entry = entryOf(mount, record);
  if (fuse_reply_entry(req, &entry) != 0) mount.forget(record.inode, 1);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  guarded(req, [&] {
    auto& mount = mountOf(req);
    // The trailing void() gives this return the type void, matching the replyError returns in the
    // same lambda.
    if (!S_ISREG(mode)) return fuse_reply_err(req, EPERM), void();
    auto created = mount.createFile(parent, name, fi->flags, mode);
    if (!created) return replyError(req, created.error());
    const auto entry = entryOf(mount, created->record);
    // With direct_io set, the kernel passes reads and writes on this handle through without its
    // page cache.
    fi->direct_io = created->handle->direct ? 1 : 0;
    fi->fh = reinterpret_cast<uint64_t>(created->handle.release());
    // A create reply delivers both a lookup and an open handle, so a failed one has to give back
    // both.
    if (fuse_reply_create(req, &entry, fi) != 0) {
      mount.forget(created->record.inode, 1);
      mount.releaseFile(std::unique_ptr<FileHandle>(reinterpret_cast<FileHandle*>(fi->fh)));
    }
  });
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  guarded(req, [&] {
    auto& mount = mountOf(req);
    // Only regular files exist on the service.
    if (!S_ISREG(mode)) return fuse_reply_err(req, EPERM), void();
    auto created = mount.createFile(parent, name, O_WRONLY, mode);
    if (!created) return replyError(req, created.error());
    // mknod opens nothing for its caller, so the handle that createFile made is released at once,
    // before the caller hears that the file exists.
    mount.releaseFile(std::move(created->handle));
    replyEntry(req, mount, created->record);
  });
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  guarded(req, [&] {
    auto& mount = mountOf(req);
    auto record = mount.makeDirectory(parent, name, mode);
    if (!record) return replyError(req, record.error());
    replyEntry(req, mount, *record);
  });
}

// fuse_reply_err with 0 is how libfuse reports success for requests that return no data.
void replyStatus(fuse_req_t req, const platform::Status& status) {
  fuse_reply_err(req, status ? 0 : errnoFor(status.error()));
}

// The link's target is not passed on: makeLink sees only the parent and the name, for symbolic and
// hard links alike.
void opSymlink(fuse_req_t req, const char*, fuse_ino_t parent, const char* name) {
  guarded(req, [&] { replyStatus(req, mountOf(req).makeLink(parent, name)); });
}

void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t newParent, const char* newName) {
  guarded(req, [&] { replyStatus(req, mountOf(req).makeLink(newParent, newName)); });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    auto status = mountOf(req).removeFile(parent, name);
    fuse_reply_err(req, status ? 0 : errnoFor(status.error()));
  });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    auto status = mountOf(req).removeDirectory(parent, name);
    fuse_reply_err(req, status ? 0 : errnoFor(status.error()));
  });
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
  guarded(req, [&] {
    // The flags are those of renameat2, such as RENAME_NOREPLACE, and reach the mount unchanged.
    auto status = mountOf(req).rename(parent, name, newParent, newName, flags);
    fuse_reply_err(req, status ? 0 : errnoFor(status.error()));
  });
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  guarded(req, [&] {
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    // The data lies in libfuse's request buffer, so write has to be done with it by the time it
    // returns.
    auto written = mountOf(req).write(*handle, data, size, offset);
    if (!written) return replyError(req, written.error());
    fuse_reply_write(req, *written);
  });
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  guarded(req, [&] {
    auto& mount = mountOf(req);
    // Checked before anything is changed, so a refused owner also stops a size or mode change in
    // the same request. Only fields whose bit is set hold meaningful values, hence the separate
    // tests for user and group.
    if (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
      // Every item belongs to the mount's user: giving it to that user (as
      // tar and cp -p do) changes nothing; any other owner is refused.
      auto current = mount.attributes(ino);
      if (!current) return replyError(req, current.error());
      const struct stat st = mount.statOf(*current);
      if (((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != st.st_uid) ||
          ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != st.st_gid))
        return fuse_reply_err(req, EPERM), void();
    }
    DomainMount::AttributeChange change;
    if (toSet & FUSE_SET_ATTR_SIZE) change.size = attr->st_size;
    if (toSet & FUSE_SET_ATTR_MTIME) change.modifiedNs = nanosecondsOf(attr->st_mtim.tv_sec, attr->st_mtim.tv_nsec);
    // The kernel sets the plain MTIME bit along with this one, so this line must come second for
    // the current time to win.
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) change.modifiedNs = nowNanoseconds();
    // The mask drops the file type bits: 0100644 becomes 0644.
    if (toSet & FUSE_SET_ATTR_MODE) change.mode = attr->st_mode & 07777;
    // Truncating an open descriptor can bring its handle along; a change made by path has none,
    // and changeAttributes then gets null.
    auto* handle = fi ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
    auto record = mount.changeAttributes(ino, change, handle);
    if (!record) return replyError(req, record.error());
    const struct stat st = mount.statOf(*record);
    fuse_reply_attr(req, &st, mount.timeout());
  });
}

// Every close(2) flushes, and the kernel waits for the answer (the release
// comes later, on its own): so a close records the edit before it returns.
void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // One handle can be flushed several times, once for each duplicated descriptor closed, so the
  // handle stays alive here and only opRelease gives it up. An error becomes the result of
  // close(2).
  guarded(req, [&] {
    auto status = mountOf(req).flushFile(*reinterpret_cast<FileHandle*>(fi->fh));
    fuse_reply_err(req, status ? 0 : errnoFor(status.error()));
  });
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
  // The datasync argument is ignored, so fdatasync does the same work as fsync.
  guarded(req, [&] {
    auto status = mountOf(req).syncFile(*reinterpret_cast<FileHandle*>(fi->fh));
    fuse_reply_err(req, status ? 0 : errnoFor(status.error()));
  });
}

// Renames, creations and deletions are journaled as they happen; a program
// syncing a folder wants them on the disk.
void opFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  guarded(req, [&] {
    // The journal is synced as a whole, so neither the folder's inode nor its handle is needed.
    auto status = mountOf(req).syncJournal();
    fuse_reply_err(req, status ? 0 : errnoFor(status.error()));
  });
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
  guarded(req, [&] {
    // The inode is ignored: the figures are the same wherever in the mount they are asked for.
    auto space = mountOf(req).spaceAvailable();
    if (!space) return replyError(req, space.error());
    fuse_reply_statfs(req, &*space);
  });
}

fuse_lowlevel_ops makeOperations() {
  // Zeroed first, so operations not assigned below stay null; libfuse itself answers ENOSYS for
  // those such as readlink or setxattr.
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.readdirplus = opReaddirplus;
  ops.releasedir = opReleasedir;
  ops.open = opOpen;
  ops.read = opRead;
  ops.release = opRelease;
  ops.statfs = opStatfs;
  ops.create = opCreate;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.symlink = opSymlink;
  ops.link = opLink;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.write = opWrite;
  ops.setattr = opSetattr;
  ops.flush = opFlush;
  ops.fsync = opFsync;
  ops.fsyncdir = opFsyncdir;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& fuseOperations() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so the
  // returned reference stays valid.
  static const fuse_lowlevel_ops ops = makeOperations();
  return ops;
}

}  // namespace fpd
