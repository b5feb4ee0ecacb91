#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// A file being written to a temporary name beside its destination; commit()
// flushes it to disk and renames it over the destination, so readers see the
// old file or the new one, never a part. Dropping it uncommitted removes the
// temporary file. Not thread-safe; one writer per object.
class AtomicFileWriter {
 public:
  virtual ~AtomicFileWriter() = default;
  virtual Status append(std::string_view bytes) = 0;
  virtual Status commit() = 0;
};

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

  // The user's home folder ($HOME, else the password database).
  virtual Result<std::string> homeDirectory() = 0;
  // The Application Support folder of the running bundle's container; for a
  // bundle with identifier B this is ~/Library/Containers/B/Data/Library/Application Support.
  // Fails with NSFileReadNoPermissionError when the process has no bundle identifier.
  virtual Result<std::string> applicationSupportDirectory() = 0;

  virtual bool fileExists(const std::string& path) = 0;
  virtual bool directoryExists(const std::string& path) = 0;
  // Creates the folder and its missing parents; an existing folder is no error.
  virtual Status createDirectories(const std::string& path, std::uint32_t mode = 0755) = 0;
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // Removes a file, or a folder with everything in it.
  virtual Status removeItem(const std::string& path) = 0;
  // Moves a file; fails when the destination exists or its folder is missing.
  virtual Status moveItem(const std::string& from, const std::string& to) = 0;
  virtual Status setPosixPermissions(const std::string& path, std::uint32_t mode) = 0;

  // Starts an atomic replacement of `path`. The temporary file is created with
  // exactly `mode` (the umask does not widen or narrow it), so a file holding
  // secrets is never readable by others, not even for an instant.
  virtual Result<std::unique_ptr<AtomicFileWriter>> beginAtomicWrite(const std::string& path,
                                                                     std::uint32_t mode = 0644) = 0;

  // Writes `bytes` to `path` atomically with `mode`.
  Status writeFileAtomically(const std::string& path, std::string_view bytes, std::uint32_t mode = 0644);
};

// Joins two path pieces with one "/".
std::string appendPathComponent(std::string_view base, std::string_view component);

}  // namespace platform
