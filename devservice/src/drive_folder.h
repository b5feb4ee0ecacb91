#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_index.h"
#include "platform/result.h"

namespace devservice {

// One file or folder as the list endpoint describes it.
struct DriveListing {
  std::string path;
  std::string name;
  bool isDirectory = false;
  std::int64_t size = 0;  // files only
  std::string mediaType;
  std::string updatedAt;  // ISO 8601 UTC, whole seconds
  std::string fileId;     // files only
  std::string versionId;  // files only
};

// A file opened for reading, with what a download answer needs.
struct OpenedFile {
  int fd = -1;  // owned by the receiver, who closes it
  std::int64_t size = 0;
  std::string mediaType;
  std::string updatedAt;
};

class DriveFolder;

// An upload in progress: the body goes to a temporary file beside its
// destination, and commit() renames it into place. Dropping it uncommitted
// removes the temporary file. One thread at a time.
class PendingUpload {
 public:
  ~PendingUpload();
  PendingUpload(const PendingUpload&) = delete;
  PendingUpload& operator=(const PendingUpload&) = delete;

  platform::Status append(const char* data, std::size_t size);
  // Checks the expected version again, replaces the destination, and returns
  // the new version identifier.
  platform::Result<std::string> commit();

 private:
  friend class DriveFolder;
  PendingUpload(DriveFolder& folder, std::string drivePath, std::string target, std::string temp, int fd,
                std::optional<std::string> expectedVersion);
  platform::Status flushBuffer();

  DriveFolder& folder_;
  std::string drivePath_;
  std::string target_;
  std::string temp_;
  int fd_;
  std::optional<std::string> expectedVersion_;
  std::string buffer_;
  bool committed_ = false;
};

// The drive over a folder on disk: drive path "" is the folder itself, and a
// drive path is its folder names joined by "/". Every path is checked to stay
// inside the folder: no empty, "." or ".." components, no NUL, nothing that
// resolves through a symbolic link to a place outside; the service's own
// files (".devservice" at the top, temporary uploads) are out of reach.
//
// Failures are service errors (service_error.h) with a Spanish message. All
// calls are thread-safe. Mutations check and act under one mutex (mutation_),
// taken before the index's own; reads take none of ours.
class DriveFolder {
 public:
  // Opens the folder, creating `topFolder` and its four fixed folders when
  // missing, and loads the identifier index kept in root/.devservice/.
  static platform::Result<std::unique_ptr<DriveFolder>> open(const std::string& root, const std::string& topFolder);

  // The children of a folder, sorted by name.
  platform::Result<std::vector<DriveListing>> list(std::string_view path);
  // Opens a file to stream it.
  platform::Result<OpenedFile> openFile(std::string_view path);
  platform::Status createFolder(std::string_view path);
  platform::Status remove(std::string_view path, const std::optional<std::string>& expectedVersion);
  platform::Status move(std::string_view source, std::string_view destination,
                        const std::optional<std::string>& expectedVersion);
  // Starts an upload to `path`, after checking the place and the expected version.
  platform::Result<std::unique_ptr<PendingUpload>> beginUpload(std::string_view path,
                                                               std::optional<std::string> expectedVersion);

  // Writes the identifier index; the folder is unusable afterwards.
  platform::Status close();

 private:
  friend class PendingUpload;
  DriveFolder(std::string root, std::unique_ptr<FileIndex> index);

  // The path on disk of a drive path, after the checks described above.
  platform::Result<std::string> locate(std::string_view drivePath) const;
  bool staysInside(const std::string& fsPath) const;
  platform::Status checkVersion(const std::string& fsPath, const std::optional<std::string>& expected);

  const std::string root_;  // canonical
  std::unique_ptr<FileIndex> index_;
  std::mutex mutation_;
};

}  // namespace devservice
