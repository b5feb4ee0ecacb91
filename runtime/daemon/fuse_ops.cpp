#define FUSE_USE_VERSION 35
#include "fuse_ops.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <exception>
#include <string>

#include "daemon_log.h"
#include "domain_mount.h"
#include "errno_mapping.h"

namespace fpd {

namespace {

DomainMount& mountOf(fuse_req_t req) { return *static_cast<DomainMount*>(fuse_req_userdata(req)); }

void replyError(fuse_req_t req, const platform::Error& error) { fuse_reply_err(req, errnoFor(error)); }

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
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
  // The page cache is dropped explicitly (inval_inode) when a version changes.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  guarded(req, [&] {
    auto& mount = mountOf(req);
    auto record = mount.lookup(parent, name);
    if (!record) {
      if (errnoFor(record.error()) == ENOENT) {
        // A negative entry, dropped by inval_entry when the name appears.
        fuse_entry_param negative{};
        negative.entry_timeout = mount.timeout();
        fuse_reply_entry(req, &negative);
        return;
      }
      return replyError(req, record.error());
    }
    const auto entry = entryOf(mount, *record);
    if (fuse_reply_entry(req, &entry) != 0) mount.forget(record->inode, 1);
  });
}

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
    auto record = mount.attributes(ino);
    if (!record) return replyError(req, record.error());
    const struct stat st = mount.statOf(*record);
    fuse_reply_attr(req, &st, mount.timeout());
  });
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  guarded(req, [&] {
    auto handle = mountOf(req).openDirectory(ino);
    if (!handle) return replyError(req, handle.error());
    // The kernel may answer later readdirs of this folder from its own copy;
    // keep_cache says whether the copy it has is still current.
    fi->cache_readdir = 1;
    fi->keep_cache = (*handle)->keepCache ? 1 : 0;
    fi->fh = reinterpret_cast<uint64_t>(handle->release());
    if (fuse_reply_open(req, fi) != 0) delete reinterpret_cast<DirectoryHandle*>(fi->fh);
  });
}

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
    if (fuse_reply_open(req, fi) != 0)
      mount.releaseFile(std::unique_ptr<FileHandle>(reinterpret_cast<FileHandle*>(fi->fh)));
  });
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  const auto* handle = reinterpret_cast<const FileHandle*>(fi->fh);
  // Served from the cached file's descriptor; libfuse splices when it can.
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = handle->fd;
  buf.buf[0].pos = offset;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  mountOf(req).releaseFile(std::unique_ptr<FileHandle>(reinterpret_cast<FileHandle*>(fi->fh)));
  fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

fuse_lowlevel_ops makeOperations() {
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
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& fuseOperations() {
  static const fuse_lowlevel_ops ops = makeOperations();
  return ops;
}

}  // namespace fpd
