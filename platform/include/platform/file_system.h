#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

class FileSystem;

// A file being written to a temporary name beside its destination
// (".<name>.<UUID>.tmp"); commit() flushes it to disk, renames it over the
// destination and flushes the folder, so readers see the old file or the new
// one, never a part, and after a power loss the same holds. Dropping it
// uncommitted removes the temporary file. Not thread-safe; one writer per object.
class AtomicFileWriter {
 public:
  virtual ~AtomicFileWriter() = default;
  virtual Status append(std::string_view bytes) = 0;
  virtual Status commit() = 0;
};

// A file opened for writing by FileSystem::createFile. Dropping it closes it.
// Not thread-safe; one writer per object.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status append(std::string_view bytes) = 0;
  // Returns once every byte appended so far is on the disk.
  virtual Status sync() = 0;
  // Closing reports write errors the system kept back; a file is closed once,
  // and only append-free destruction may follow.
  virtual Status close() = 0;
};

// An exclusive lock on a lock file, held until the object is destroyed (or
// the process ends, whichever comes first).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// How long the system waits for a lock another process or thread holds before
// it gives up with NSFileLockingError. Every holder keeps its lock for one
// read-modify-write of a small file, or one host tool command.
inline constexpr std::chrono::milliseconds kDefaultLockTimeout{10000};

// How much FileSystem::readFile reads when the caller names no limit. Callers
// that read a file of their own format pass the limit that format allows.
inline constexpr std::size_t kDefaultReadLimit = 64 * 1024 * 1024;

// The file-manager part of the platform: every file operation the system makes.
// Failures come back as Cocoa file errors (NSCocoaErrorDomain) with the POSIX
// reason in the description. All calls are thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The process's default file system (the real one), or the one a test installed.
  static FileSystem& standard();
  // Replaces the default for the rest of the process; nullptr restores the real one.
  // For tests that need a fault the real file system cannot produce on demand.
  static void setStandardForTesting(FileSystem* fileSystem);

  // The user's home folder: $HOME, else (HOME unset) the password database.
  // A HOME that is set but empty or relative fails with
  // NSFileReadInvalidFileNameError (258) saying so.
  virtual Result<std::string> homeDirectory() = 0;
  // The Application Support folder of the running bundle's container; for a
  // bundle with identifier B this is ~/Library/Containers/B/Data/Library/Application Support.
  // Fails with NSFileReadNoPermissionError when the process has no bundle identifier.
  virtual Result<std::string> applicationSupportDirectory() = 0;

  virtual bool fileExists(const std::string& path) = 0;
  virtual bool directoryExists(const std::string& path) = 0;
  // Creates the folder and its missing parents; an existing folder is no error.
  virtual Status createDirectories(const std::string& path, std::uint32_t mode = 0755) = 0;
  // The whole contents of the regular file at `path` (a link is followed to
  // one). Anything else fails at once, without waiting for a writer and without
  // reading: a folder, FIFO, device or socket with NSFileReadUnknownError (256),
  // a file of more than `maxBytes` bytes with NSFileReadTooLargeError (263);
  // both descriptions name the file, and the second the limit.
  virtual Result<std::string> readFile(const std::string& path, std::size_t maxBytes = kDefaultReadLimit) = 0;
  // Removes a file, or a folder with everything in it.
  virtual Status removeItem(const std::string& path) = 0;
  // Moves a file; fails when the destination exists or its folder is missing.
  virtual Status moveItem(const std::string& from, const std::string& to) = 0;
  virtual Status setPosixPermissions(const std::string& path, std::uint32_t mode) = 0;

  // Removes an empty folder. A folder that is missing or not empty is left
  // as it is and is no error; any other failure is the file system's error.
  // A folder something is mounted on fails with NSFileLockingError.
  virtual Status removeDirectoryIfEmpty(const std::string& path) = 0;
  // The names in a folder (without "." and ".."), in no particular order.
  virtual Result<std::vector<std::string>> contentsOfDirectory(const std::string& path) = 0;

  // Creates a new file (failing when `path` exists) with exactly `mode`: the
  // umask neither widens nor narrows it.
  virtual Result<std::unique_ptr<WritableFile>> createFile(const std::string& path, std::uint32_t mode) = 0;
  // Renames `from` to `to`, replacing a file at `to` in one step.
  virtual Status replaceItem(const std::string& from, const std::string& to) = 0;
  // Makes the folder's entries as they are now (files created, renamed or
  // removed in it) survive a power loss.
  virtual Status syncDirectory(const std::string& path) = 0;

  // Takes the exclusive lock of the lock file at `path`, creating the file
  // (0600, contents never read) when missing; its folder must exist. Waits at
  // most `timeout` while another process, or another lock object of this
  // process, holds it, then fails with NSFileLockingError (255) naming the
  // file; a lock file that cannot be opened gives the file system's error.
  // Any thread.
  virtual Result<std::unique_ptr<FileLock>> lockFile(const std::string& path,
                                                     std::chrono::milliseconds timeout = kDefaultLockTimeout) = 0;

  // Starts an atomic replacement of `path`. The temporary file is created with
  // exactly `mode` (the umask does not widen or narrow it), so a file holding
  // secrets is never readable by others, not even for an instant. The default
  // writes through createFile, replaceItem and syncDirectory of this object.
  virtual Result<std::unique_ptr<AtomicFileWriter>> beginAtomicWrite(const std::string& path,
                                                                     std::uint32_t mode = 0644);

  // Writes `bytes` to `path` atomically with `mode`.
  Status writeFileAtomically(const std::string& path, std::string_view bytes, std::uint32_t mode = 0644);

  // Removes the temporary files that atomic writes of `path` left behind when
  // their process died before commit(). Only safe while holding the lock
  // every writer of `path` holds: a live writer's temporary file looks the same.
  Status removeAbandonedAtomicWrites(const std::string& path);
};

// Joins two path pieces with one "/".
std::string appendPathComponent(std::string_view base, std::string_view component);

// The folder that holds `path`: everything before its last "/"; "/" for a
// child of the root, "." for a path without "/".
std::string deletingLastPathComponent(std::string_view path);

// The text after the last "/" of `path`, or all of it when it has none.
std::string lastPathComponent(std::string_view path);

}  // namespace platform
