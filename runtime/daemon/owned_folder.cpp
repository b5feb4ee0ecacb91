/*
 * Opens or creates a private folder and works on its entries through the held descriptor. Opening
 * a path splits it into parent and last component, then shares one routine with opening a child:
 * create, open without following a link, check type and owner, set the mode. Each check runs on
 * the open descriptor, so it concerns the very folder that is used afterwards. Clean-up lists the
 * entries first and then unlinks by name relative to that descriptor.
 */
#include "daemon/owned_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace runtime::daemon {

namespace {

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

platform::Error refusal(int code, const std::string& path, const std::string& why) {
  return platform::Error(platform::kPOSIXErrorDomain, code, path + ": " + why);
}

}  // namespace

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
  // Without this test a self-move would close the descriptor the object still needs.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OwnedFolder::~OwnedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<OwnedFolder> OwnedFolder::open(const std::string& path) {
  // "/a/b/" would otherwise have an empty last component; trimmed, it splits into "/a" and "b".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const int parent = ::open(parentOf(trimmed).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return platform::fail(platform::Error::posix(errno, "cannot open " + parentOf(trimmed)));
  auto folder = openAt(parent, lastComponent(trimmed), trimmed);
  ::close(parent);
  return folder;
}

platform::Result<OwnedFolder> OwnedFolder::openChild(const std::string& name) const {
  return openAt(fd_, name, path_ + "/" + name);
}

platform::Result<OwnedFolder> OwnedFolder::openAt(int parentFd, const std::string& name, std::string path) {
  // Creating first and accepting EEXIST leaves no gap between a check and the creation.
  const bool created = ::mkdirat(parentFd, name.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return platform::fail(platform::Error::posix(errno, "cannot create " + path));
  // The new entry outlives a power cut, like the files about to go in it.
  if (created) ::fsync(parentFd);
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved because fstatat may overwrite errno. A link can fail the open with ENOTDIR, so the
    // entry is looked at to report ELOOP instead.
    const int code = errno;
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return platform::fail(refusal(ELOOP, path, "is a symbolic link, not a folder; it is not followed"));
    return platform::fail(platform::Error::posix(code, "cannot open " + path));
  }
  // From here the object owns the descriptor, so every return below closes it on failure.
  OwnedFolder folder(fd, std::move(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::fail(platform::Error::posix(errno, "cannot read " + folder.path_));
  if (!S_ISDIR(st.st_mode)) return platform::fail(refusal(ENOTDIR, folder.path_, "is not a folder"));
  if (st.st_uid != ::geteuid())
    return platform::fail(refusal(EPERM, folder.path_, "belongs to another user; it is left alone"));
  // Any other mode is set to 0700: 0755 is narrowed, and 0500 gains the owner's write bit.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    return platform::fail(platform::Error::posix(errno, "cannot make " + folder.path_ + " owner-only"));
  return folder;
}

void OwnedFolder::forEachEntry(const std::function<void(const std::string&, bool)>& visit) const {
  // A fresh open has its own read position; a dup would share it with fd_, and a second listing
  // would start at the end.
  const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return;
  }
  // Names are collected before any visit, so a visitor that deletes entries does not disturb the
  // directory scan.
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = entry->d_type == DT_DIR;
    // Some file systems do not report the type with the entry, so it is asked for without
    // following links.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFolder = ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(name, isFolder);
  }
  ::closedir(dir);
  for (const auto& [name, isFolder] : entries) visit(name, isFolder);
}

// Flags of 0 remove a file or a link but refuse a folder. The result is ignored: an entry that
// cannot be removed stays.
void OwnedFolder::removeEntry(const std::string& name) const { ::unlinkat(fd_, name.c_str(), 0); }

}  // namespace runtime::daemon
