/*
 * Makes new folders survive a power cut by syncing the parent after each mkdir, because a folder's
 * name is stored in its parent. createFolderDurably recurses upwards until it meets a folder that
 * exists, then creates and syncs on the way back down.
 */
#include "durable_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace fpd {

platform::Status syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::fail(platform::Error::posix(errno, "cannot open " + folder));
  const int result = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (result != 0) return platform::fail(platform::Error::posix(error, "cannot sync " + folder));
  return platform::ok();
}

platform::Status createFolderDurably(const std::string& folder) {
  const std::filesystem::path path(folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return platform::ok();
    return platform::fail(platform::Error::posix(ENOTDIR, folder));
  }
  const std::string parent = path.parent_path().string();
  if (!parent.empty() && parent != folder) KESTRO_CHECK(createFolderDurably(parent));
  // EEXIST means another caller created it since the stat; the parent is synced all the same, as
  // theirs may not be yet.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return platform::fail(platform::Error::posix(errno, "cannot create " + folder));
  return syncFolder(parent.empty() ? "." : parent);
}

}  // namespace fpd
