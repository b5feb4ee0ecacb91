/*
 * Keeps what a write or folder change is about to destroy, so that forget() can rebuild the
 * durable state. Bytes are saved by inode in synced_, so they follow a file through renames;
 * folder changes are saved by path in changes_. Syncs only drop or re-path records, and the
 * backing folder itself is touched by forget() alone. It undoes entries before it restores bytes,
 * since the undone renames and removals decide which files the second pass finds.
 */
#include "unsynced_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

// "/a/b" gives "/a" and "/a" gives "/", with no trailing slash, because folderSynced() compares
// these strings exactly.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string contentsOf(int fd) {
  std::string contents;
  char buffer[1 << 16];
  // pread with its own offset leaves the descriptor's file position alone. A read error ends the
  // loop like the end of the file.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return contents;
}

// Truncates in place, so an existing file keeps its inode. The fchmod is needed because open
// applies the umask, and ignores the mode when the file already exists.
void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return;
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

void UnsyncedChanges::noteWrite(int fd, ino_t inode) {
  // Only the first write since a sync may save the contents; a later one would save unsynced bytes
  // as durable.
  if (synced_.contains(inode)) return;
  // `fd` may be open for writing only; the same file opened again reads it
  // (also when unlinked).
  const int reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  synced_[inode] = reader >= 0 ? contentsOf(reader) : std::string();
  if (reader >= 0) ::close(reader);
}

void UnsyncedChanges::noteCreated(const std::string& path, ino_t inode, bool folder) {
  // An inode number freed by an earlier file may come back: what was kept
  // for that file is stale.
  if (!folder) synced_[inode] = "";
  changes_.push_back({folder ? Change::createdFolder : Change::created, path, "", std::nullopt, parentOf(path)});
}

void UnsyncedChanges::noteUnlink(const std::string& path) {
  changes_.push_back({Change::unlinked, path, "", durableFile(path), parentOf(path)});
}

// Needs no contents: the folder was empty, and undoing the older unlinks refills it once it is
// back.
void UnsyncedChanges::noteFolderRemoved(const std::string& path) {
  changes_.push_back({Change::folderRemoved, path, "", std::nullopt, parentOf(path)});
}

void UnsyncedChanges::noteRename(const std::string& from, const std::string& to) {
  changes_.push_back({Change::renamed, to, from, durableFile(to), parentOf(to)});
}

std::optional<UnsyncedChanges::SavedFile> UnsyncedChanges::durableFile(const std::string& path) {
  struct stat st {};
  if (::lstat(real(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  SavedFile saved;
  saved.mode = st.st_mode & 07777;
  // Unsynced bytes must not count as durable: a file synced as "ab" and then grown to "abcd" is
  // saved as "ab". A file without a record has nothing unsynced, so its current bytes serve.
  if (auto it = synced_.find(st.st_ino); it != synced_.end()) {
    saved.contents = it->second;
    // Its last name goes: the inode number may be reused.
    if (st.st_nlink == 1) synced_.erase(it);
  } else {
    const int fd = ::open(real(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      saved.contents = contentsOf(fd);
      ::close(fd);
    }
  }
  return saved;
}

void UnsyncedChanges::folderSynced(const std::string& folder) {
  for (std::size_t i = 0; i < changes_.size();) {
    if (changes_[i].folder != folder) {
      ++i;
      continue;
    }
    // A folder renamed for good: older changes inside it are now below its new name.
    if (changes_[i].kind == Change::renamed) {
      const std::string& from = changes_[i].from;
      // Only older changes need this; later ones were recorded under the new name. With "/a"
      // renamed to "/b", a pending "/a/x" in folder "/a" becomes "/b/x" in "/b". The added slash
      // keeps "/ab" from matching.
      for (std::size_t j = 0; j < i; ++j) {
        for (std::string* path : {&changes_[j].path, &changes_[j].from, &changes_[j].folder}) {
          if (path->rfind(from + "/", 0) == 0 || (path == &changes_[j].folder && *path == from))
            *path = changes_[i].path + path->substr(from.size());
        }
      }
    }
    changes_.erase(changes_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void UnsyncedChanges::undo(const Change& change) {
  std::error_code ec;
  switch (change.kind) {
    case Change::created:
      ::unlink(real(change.path).c_str());
      break;
    case Change::createdFolder:
      std::filesystem::remove_all(real(change.path), ec);
      break;
    case Change::renamed:
      // The renamed file must move away before the replaced one is written, or the write would
      // overwrite it.
      if (::rename(real(change.path).c_str(), real(change.from).c_str()) != 0) break;
      if (change.previous) writeFile(real(change.path), change.previous->contents, change.previous->mode);
      break;
    case Change::unlinked:
      if (change.previous) writeFile(real(change.path), change.previous->contents, change.previous->mode);
      break;
    case Change::folderRemoved:
      ::mkdir(real(change.path).c_str(), 0700);
      break;
  }
}

void UnsyncedChanges::forget() {
  if (!entriesDurable_)
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) undo(*change);
  changes_.clear();
  std::error_code ec;
  for (auto entry = std::filesystem::recursive_directory_iterator(backing_, ec);
       entry != std::filesystem::recursive_directory_iterator(); entry.increment(ec)) {
    struct stat st {};
    if (::lstat(entry->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Files without a record have no unsynced bytes and stay as they are.
    if (auto it = synced_.find(st.st_ino); it != synced_.end())
      writeFile(entry->path(), it->second, st.st_mode & 07777);
  }
  synced_.clear();
}
