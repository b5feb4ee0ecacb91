#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_provider_manager.h"
#include "platform/file_system.h"
#include "platform/result.h"

namespace platform::linux_impl {

// The domain registry's file: one JSON document replaced atomically, and a
// sidecar lock file ("<file>.lock", through FileSystem::lockFile) held across
// every read-modify-write, so updates exclude each other across processes and
// across threads of one process alike; a lock held longer than the file's lock
// timeout fails the update with NSFileLockingError (255). Readers take no
// lock: the atomic replacement already shows them a whole old or whole new file.
//
// Format:
//   {"domains":[RECORD...],"removedDomains":[RECORD...]}
//   RECORD = {"provider","identifier","displayName","connected",
//             "disconnectReason" (string or null),"userVisibleRoot",
//             "signals" [string...],"signalCount"}
// Keys it does not know are ignored when reading.
class RegistryFile {
 public:
  // The largest registry read: thousands of domains with their recorded
  // signals. A larger file, or anything but a regular file, fails read().
  static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

  explicit RegistryFile(std::string path, std::chrono::milliseconds lockTimeout = kDefaultLockTimeout)
      : path_(std::move(path)), lockTimeout_(lockTimeout) {}

  // The default file: $XDG_STATE_HOME (when absolute) or ~/.local/state, then
  // kestro-fileprovider/domains.json.
  static Result<std::string> defaultPath();
  // The folder that holds the registry and the domains' temporary folders.
  static Result<std::string> defaultStateDirectory();
  // The rule behind it, for given values: an absolute `xdgStateHome`, else
  // `home`/.local/state; then kestro-fileprovider. Absent means unset.
  static std::string stateDirectoryFor(const char* xdgStateHome, std::string_view home);

  const std::string& path() const { return path_; }

  // The contents; a missing file is an empty registry.
  Result<FileProviderRegistryContents> read() const;

  // Runs `change` on the current contents under the lock and, when it
  // succeeds, writes the result back atomically before the lock is released.
  // When `change` fails, nothing is written and its error is returned. Also
  // removes temporary files of updates whose process died before committing.
  Status update(const std::function<Status(FileProviderRegistryContents&)>& change) const;

  static std::string encode(const FileProviderRegistryContents& contents);
  // Fails with NSFileReadCorruptFileError (259) naming `path`.
  static Result<FileProviderRegistryContents> decode(std::string_view json, const std::string& path);

 private:
  std::string path_;
  std::chrono::milliseconds lockTimeout_;
};

}  // namespace platform::linux_impl
