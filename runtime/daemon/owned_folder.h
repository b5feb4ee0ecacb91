#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/result.h"

namespace runtime::daemon {

// One of the daemon's own folders (its state and cache folders, a domain's
// store, cache and staging folders, the control socket's folder), held open.
// A folder of this user may sit in a place other users can write to (a cache
// folder in a shared sticky folder), where another user could put a link in
// its place before the daemon starts: such a folder is opened without
// following a link (O_NOFOLLOW | O_DIRECTORY), its type and owner checked on
// the descriptor, and what the daemon deletes in it or narrows is reached
// through that descriptor, never through its path again.
//
// Owns its descriptor (closed on destruction); movable, not copyable. Each
// object is used by one thread at a time.
class OwnedFolder {
 public:
  // Opens the folder at `path`, creating it owner-only (0700) when missing
  // (its parent must exist). Success: a folder of this user, its bits
  // narrowed to 0700 when they were wider. Failure, naming the path: ELOOP
  // for a symbolic link in its place (never followed), ENOTDIR for another
  // kind of file, EPERM for a folder of another user, or the error of
  // creating or opening it.
  static platform::Result<OwnedFolder> open(const std::string& path);
  // The same for the entry `name` of this folder, reached through its
  // descriptor. The new folder's entry is synced when it was created.
  platform::Result<OwnedFolder> openChild(const std::string& name) const;

  // Removes the files (and links) of this folder whose names `keep` rejects;
  // folders in it stay. Links are removed, never followed.
  template <typename Keep>
  void removeFilesExcept(Keep keep) const {
    forEachEntry([&](const std::string& name, bool isFolder) {
      if (!isFolder && !keep(name)) removeEntry(name);
    });
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  OwnedFolder(OwnedFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  OwnedFolder& operator=(OwnedFolder&& other) noexcept;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder();

 private:
  OwnedFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static platform::Result<OwnedFolder> openAt(int parentFd, const std::string& name, std::string path);
  void forEachEntry(const std::function<void(const std::string&, bool)>& visit) const;
  void removeEntry(const std::string& name) const;

  int fd_ = -1;
  std::string path_;
};

}  // namespace runtime::daemon
