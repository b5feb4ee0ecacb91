// forgetful_fs [--entries-durable] [--capacity=BYTES] BACKING MOUNTPOINT
//
// A passthrough FUSE file system over the folder BACKING that can lose power:
// it forwards every operation to BACKING, and remembers what a disk would not
// yet hold for certain (see unsynced_changes.h): bytes written since a file's
// last fsync/fdatasync, and files created, renamed or removed since their
// folder's last fsync. Nothing stricter than POSIX's promises is assumed.
//
// The power cut: SIGUSR1. From then on every operation fails with EIO, as on
// a disk that is gone. When the file system is unmounted afterwards
// (fusermount3 -u MOUNTPOINT), BACKING is put back as the disk would hold it,
// and only then does the process exit: a test waits for its exit before
// looking at BACKING or mounting it again. Unmounted without a cut (or
// stopped by SIGTERM/SIGINT), BACKING keeps everything. With
// --entries-durable, folder changes count as written back at once (as a disk
// may do, and LazyFS does) and only unsynced bytes are forgotten. With
// --capacity, the file system holds at most BYTES (the sizes of the files
// in BACKING): a write or truncate that would grow past it fails with
// ENOSPC, and statfs reports that disk, as a small full disk would.
//
// Runs in the foreground, single-threaded (one operation at a time, so the
// bookkeeping needs no lock). Regular files and folders only (no symlinks or
// device nodes); locks are left to the kernel. Exit status 0, or 1 for a bad
// command line or a failed mount.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "unsynced_changes.h"

namespace {

std::atomic<bool> powerCut{false};
std::string backing;
UnsyncedChanges* changes = nullptr;

std::uint64_t capacity = 0;  // 0: that of BACKING's disk

std::string real(const char* path) { return backing + path; }

std::uint64_t usedBytes(const std::string& folder) {
  std::uint64_t used = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((folder + "/" + name).c_str(), &st) != 0) continue;
    used += S_ISDIR(st.st_mode) ? usedBytes(folder + "/" + name) : static_cast<std::uint64_t>(st.st_size);
  }
  ::closedir(dir);
  return used;
}

// 0, or -ENOSPC when growing the file open as `fd` to `end` bytes passes the capacity.
int room(int fd, off_t end) {
  if (capacity == 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  if (end <= st.st_size) return 0;
  return usedBytes(backing) + static_cast<std::uint64_t>(end - st.st_size) > capacity ? -ENOSPC : 0;
}

// The operation's result: -errno when `result` is negative, else `result`.
int checked(long result) { return result < 0 ? -errno : static_cast<int>(result); }

#define REFUSE_AFTER_POWER_CUT() \
  if (powerCut) return -EIO

void* opInit(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 1;
  // An unlinked open file stays unlinked (no .fuse_hidden rename), and the
  // operations on it come by handle.
  config->hard_remove = 1;
  config->nullpath_ok = 1;
  // Every lookup and attribute comes from here: nothing cached outlives a change.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return nullptr;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  return checked(fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st));
}

int opReaddir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  REFUSE_AFTER_POWER_CUT();
  DIR* dir = ::opendir(real(reinterpret_cast<std::string*>(fi->fh)->c_str()).c_str());
  if (!dir) return -errno;
  while (const dirent* entry = ::readdir(dir)) {
    if (fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(dir);
  return 0;
}

int opMkdir(const char* path, mode_t mode) {
  REFUSE_AFTER_POWER_CUT();
  if (::mkdir(real(path).c_str(), mode) != 0) return -errno;
  changes->noteCreated(path, 0, true);
  return 0;
}

int opRmdir(const char* path) {
  REFUSE_AFTER_POWER_CUT();
  if (::rmdir(real(path).c_str()) != 0) return -errno;
  changes->noteFolderRemoved(path);
  return 0;
}

int opUnlink(const char* path) {
  REFUSE_AFTER_POWER_CUT();
  struct stat st {};
  if (::lstat(real(path).c_str(), &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  changes->noteUnlink(path);
  return checked(::unlink(real(path).c_str()));
}

int opRename(const char* from, const char* to, unsigned int flags) {
  REFUSE_AFTER_POWER_CUT();
  if (flags != 0) return -EINVAL;
  struct stat st {};
  if (::lstat(real(from).c_str(), &st) != 0) return -errno;
  changes->noteRename(from, to);
  return checked(::rename(real(from).c_str(), real(to).c_str()));
}

int opLink(const char* from, const char* to) {
  REFUSE_AFTER_POWER_CUT();
  if (::link(real(from).c_str(), real(to).c_str()) != 0) return -errno;
  struct stat st {};
  ::lstat(real(to).c_str(), &st);
  changes->noteCreated(to, st.st_ino, false);
  return 0;
}

int opChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  return checked(fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(real(path).c_str(), mode));
}

int opUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  return checked(fi ? ::futimens(static_cast<int>(fi->fh), times)
                    : ::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// Runs `change` on the file `fd` after noting its contents as they were.
template <typename Change>
int changingFile(int fd, Change change) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -errno;
  changes->noteWrite(fd, st.st_ino);
  return change();
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  const int fd = fi ? static_cast<int>(fi->fh) : ::open(real(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int full = room(fd, size);
  const int result = full ? full : changingFile(fd, [&] { return checked(::ftruncate(fd, size)); });
  if (!fi) ::close(fd);
  return result;
}

int opOpen(const char* path, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  // O_TRUNC arrives as a truncate first; the open itself changes nothing.
  const int fd = ::open(real(path).c_str(), (fi->flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  const int fd = ::open(real(path).c_str(), fi->flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  struct stat st {};
  ::fstat(fd, &st);
  changes->noteCreated(path, st.st_ino, false);
  fi->fh = static_cast<std::uint64_t>(fd);
  return 0;
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  return checked(::pread(static_cast<int>(fi->fh), buffer, size, offset));
}

int opWrite(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  const int fd = static_cast<int>(fi->fh);
  if (const int full = room(fd, offset + static_cast<off_t>(size))) return full;
  return changingFile(fd, [&] { return checked(::pwrite(fd, data, size, offset)); });
}

int opFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  const int fd = static_cast<int>(fi->fh);
  if (const int full = room(fd, offset + length)) return full;
  return changingFile(fd, [&] { return checked(::fallocate(fd, mode, offset, length)); });
}

int opStatfs(const char*, struct statvfs* st) {
  REFUSE_AFTER_POWER_CUT();
  if (::statvfs(backing.c_str(), st) != 0) return -errno;
  if (capacity) {
    const std::uint64_t used = std::min(usedBytes(backing), capacity);
    st->f_blocks = capacity / st->f_frsize;
    st->f_bfree = st->f_bavail = (capacity - used) / st->f_frsize;
  }
  return 0;
}

// Durable in the model; the backing folder itself need not be.
int opFsync(const char*, int, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  struct stat st {};
  if (::fstat(static_cast<int>(fi->fh), &st) != 0) return -errno;
  changes->fileSynced(st.st_ino);
  return 0;
}

// A folder's handle is its path (operations by handle come without one).
int opOpendir(const char* path, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  struct stat st {};
  if (::lstat(real(path).c_str(), &st) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  fi->fh = reinterpret_cast<std::uint64_t>(new std::string(path));
  return 0;
}

int opReleasedir(const char*, fuse_file_info* fi) {
  delete reinterpret_cast<std::string*>(fi->fh);
  return 0;
}

int opFsyncdir(const char*, int, fuse_file_info* fi) {
  REFUSE_AFTER_POWER_CUT();
  changes->folderSynced(*reinterpret_cast<std::string*>(fi->fh));
  return 0;
}

int opFlush(const char*, fuse_file_info*) {
  REFUSE_AFTER_POWER_CUT();
  return 0;
}

int opRelease(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = opInit;
  ops.getattr = opGetattr;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  ops.mkdir = opMkdir;
  ops.rmdir = opRmdir;
  ops.unlink = opUnlink;
  ops.rename = opRename;
  ops.link = opLink;
  ops.chmod = opChmod;
  ops.utimens = opUtimens;
  ops.truncate = opTruncate;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write = opWrite;
  ops.fallocate = opFallocate;
  ops.statfs = opStatfs;
  ops.fsync = opFsync;
  ops.fsyncdir = opFsyncdir;
  ops.flush = opFlush;
  ops.release = opRelease;
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  bool entriesDurable = false;
  int first = 1;
  for (; first < argc && std::string(argv[first]).rfind("--", 0) == 0; ++first) {
    const std::string option = argv[first];
    if (option == "--entries-durable") {
      entriesDurable = true;
    } else if (option.rfind("--capacity=", 0) == 0) {
      capacity = std::strtoull(option.c_str() + 11, nullptr, 10);
    } else {
      break;
    }
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: forgetful_fs [--entries-durable] [--capacity=BYTES] BACKING MOUNTPOINT\n");
    return 1;
  }
  argv += argc - 3;
  char* resolved = ::realpath(argv[1], nullptr);
  if (!resolved) {
    std::perror(argv[1]);
    return 1;
  }
  backing = resolved;
  std::free(resolved);
  UnsyncedChanges model(backing, entriesDurable);
  changes = &model;

  struct sigaction cut {};
  cut.sa_handler = [](int) { powerCut = true; };
  ::sigaction(SIGUSR1, &cut, nullptr);

  std::string mountPoint = argv[2];
  char program[] = "forgetful_fs", foreground[] = "-f", single[] = "-s", options[] = "-o",
       fsname[] = "fsname=forgetful_fs,subtype=forgetful_fs";
  char* fuseArguments[] = {program, foreground, single, options, fsname, mountPoint.data(), nullptr};
  const fuse_operations ops = operations();
  const int status = fuse_main(6, fuseArguments, &ops, nullptr);
  if (powerCut) model.forget();
  return status == 0 ? 0 : 1;
}
