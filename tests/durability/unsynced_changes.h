#pragma once

// What a disk would forget of a folder tree if the power failed now: the
// bookkeeping of forgetful_fs (see forgetful_fs.cpp), kept apart from FUSE so
// that it reads as the model it is.
//
// The backing folder always holds everything written. Beside it this keeps:
//   - for each file written since its last fsync/fdatasync (by inode), its
//     contents as of that sync (empty for a file created since);
//   - the creations, links, renames, unlinks and folder removals not yet
//     made durable, in order. One becomes durable when its folder is synced
//     (fsyncdir); a rename when its destination's folder is.
// forget() puts the backing folder back as the disk would hold it: the
// changes not durable undone newest first (new files and folders vanish,
// renames go back, removed files come back with their synced contents), then
// every file written since its sync back to its synced contents.
//
// Only regular files and folders are modelled; metadata (modes, times) is
// passed through and never forgotten. Paths are relative to the root and
// start with "/". Each call runs before (noteWrite, noteUnlink, noteRename's
// replaced file) or after (the rest) the operation it records on the backing
// folder, as its comment says.
//
// REQUIRES: external synchronization (forgetful_fs runs single-threaded).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class UnsyncedChanges {
 public:
  // `entriesDurable`: folder changes count as on the disk at once (a disk
  // may write them back before any sync), only bytes are forgotten.
  UnsyncedChanges(std::string backing, bool entriesDurable)
      : backing_(std::move(backing)), entriesDurable_(entriesDurable) {}

  // Before the file `fd` (inode `inode`) first changes since its last sync.
  void noteWrite(int fd, ino_t inode);
  // After a file or folder was created (or a hard link made) at `path`.
  void noteCreated(const std::string& path, ino_t inode, bool folder);
  // Before `path` (a file) is unlinked.
  void noteUnlink(const std::string& path);
  // After the empty folder `path` was removed.
  void noteFolderRemoved(const std::string& path);
  // Before `from` is renamed to `to`.
  void noteRename(const std::string& from, const std::string& to);

  // After a file's fsync/fdatasync: its contents are durable.
  void fileSynced(ino_t inode) { synced_.erase(inode); }
  // After a folder's fsync: the entries changed in it are durable.
  void folderSynced(const std::string& folder);

  // The power fails: the backing folder goes back to what is durable, and
  // nothing is pending afterwards.
  void forget();

 private:
  // A file as the disk holds it: its synced contents and mode.
  struct SavedFile {
    std::string contents;
    mode_t mode = 0600;
  };
  struct Change {
    enum Kind { created, createdFolder, renamed, unlinked, folderRemoved } kind;
    std::string path;  // the new name of a rename
    std::string from;  // renamed: the old name
    // renamed: the file it replaced; unlinked: the file removed.
    std::optional<SavedFile> previous;
    std::string folder;  // whose sync makes it durable
  };

  std::string real(const std::string& path) const { return backing_ + path; }
  // The durable contents of the file at `path`, if it is a regular file.
  std::optional<SavedFile> durableFile(const std::string& path);
  void undo(const Change& change);

  std::string backing_;
  bool entriesDurable_;
  std::map<ino_t, std::string> synced_;  // files written since their sync
  std::vector<Change> changes_;          // oldest first
};
