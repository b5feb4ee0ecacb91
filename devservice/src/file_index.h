#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/result.h"

namespace devservice {

// What the index knows a file on disk by: its inode (device, number and, where
// the file system records it, birth time, so a reused inode number is a new
// file) and the state of its contents (modification time and size).
struct FileStat {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birthNs = 0;  // 0 when the file system does not record it
  std::int64_t modifiedNs = 0;
  std::int64_t size = 0;
};

// The service's identifiers of a stored file.
struct FileIds {
  std::string fileId;     // stable for the life of the file, across renames, moves and uploads
  std::string versionId;  // changes whenever the contents change
};

// A persistent map from inodes to file identifiers, kept in one JSON file.
// A rename keeps the inode, so it keeps the identifiers; an upload replaces
// the inode and carries the file identifier over to the new one; a change made
// behind the service's back (new modification time or size) gets a new version
// identifier the next time the file is seen.
//
// Changes are written back by a background thread shortly after they happen
// and by close(); a crash loses at most the last moments, which only means
// that the files concerned get new identifiers. All calls are thread-safe; one
// mutex guards the map (no other lock is taken under it).
class FileIndex {
 public:
  // Loads the index file when present (a damaged one is discarded).
  static platform::Result<std::unique_ptr<FileIndex>> open(std::string indexPath);
  ~FileIndex();

  FileIndex(const FileIndex&) = delete;
  FileIndex& operator=(const FileIndex&) = delete;

  // The identifiers of a file, assigning new ones as needed.
  FileIds idsFor(const FileStat& stat);
  // Records `written` as the new contents of a file that replaced `replaced`
  // (nullptr for a new file); returns its identifiers, with a new version.
  FileIds recordUpload(const FileStat* replaced, const FileStat& written);
  // Drops a file that is gone.
  void forget(const FileStat& stat);

  // Stops the background writer and writes pending changes.
  platform::Status close();

 private:
  struct Record {
    std::string fileId;
    std::string versionId;
    std::int64_t modifiedNs = 0;
    std::int64_t size = 0;
  };

  explicit FileIndex(std::string indexPath);
  static std::string keyOf(const FileStat& stat);
  std::string serializeLocked() const;
  platform::Status writeIfDirty();
  void runWriter();

  const std::string path_;
  std::mutex mutex_;  // guards records_, dirty_, stopping_
  std::condition_variable changed_;
  std::map<std::string, Record> records_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::mutex writeMutex_;  // one writer of the file at a time; taken before mutex_
  std::thread writer_;
};

}  // namespace devservice
