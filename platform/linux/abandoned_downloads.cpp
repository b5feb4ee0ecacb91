/*
 * Sweeps a folder in one pass over its directory entries: the name is tested first, then type, age
 * and lock are checked on an open descriptor, and the name is unlinked while the lock is still
 * held.
 */
#include "abandoned_downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace platform::linux_impl {

namespace {

bool isDownloadFileName(std::string_view name) {
  if (!name.starts_with(kDownloadFilePrefix)) return false;
  const std::string_view suffix = name.substr(kDownloadFilePrefix.size());
  return suffix.size() == 6 &&
         std::ranges::all_of(suffix, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

void removeAbandonedDownloads(const std::string& folder, std::chrono::seconds age) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dirFd = ::dirfd(dir);
  // With an age of 600 at time 10000 the limit is 9400: a file last modified at 9399 qualifies,
  // one at 9400 stays.
  const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(age.count());
  while (const dirent* entry = ::readdir(dir)) {
    if (!isDownloadFileName(entry->d_name)) continue;
    // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO from stalling the
    // sweep.
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // The lock is taken before the name goes: a writer that locks the file
    // later finds it unlinked and starts over.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_mtime < before &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dirFd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace platform::linux_impl
