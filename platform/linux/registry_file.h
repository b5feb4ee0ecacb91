#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/file_provider_manager.h"
#include "platform/result.h"

namespace platform::linux_impl {

// The domain registry's file: one JSON document replaced atomically, and a
// sidecar lock file ("<file>.lock") whose exclusive flock is held across every
// read-modify-write. flock locks belong to the open file description, and each
// update opens the lock file afresh, so updates exclude each other across
// processes and across threads of one process alike. Readers take no lock:
// the atomic replacement already shows them a whole old or whole new file.
//
// Format:
//   {"domains":[RECORD...],"removedDomains":[RECORD...]}
//   RECORD = {"provider","identifier","displayName","connected",
//             "disconnectReason" (string or null),"userVisibleRoot",
//             "signals" [string...],"signalCount"}
// Keys it does not know are ignored when reading.
class RegistryFile {
 public:
  explicit RegistryFile(std::string path) : path_(std::move(path)) {}

  // The default file: $XDG_STATE_HOME (when absolute) or ~/.local/state, then
  // kestro-fileprovider/domains.json.
  static Result<std::string> defaultPath();
  // The folder that holds the registry and the domains' temporary folders.
  static Result<std::string> defaultStateDirectory();

  const std::string& path() const { return path_; }

  // The contents; a missing file is an empty registry.
  Result<FileProviderRegistryContents> read() const;

  // Runs `change` on the current contents under the lock and, when it
  // succeeds, writes the result back atomically before the lock is released.
  // When `change` fails, nothing is written and its error is returned.
  Status update(const std::function<Status(FileProviderRegistryContents&)>& change) const;

  static std::string encode(const FileProviderRegistryContents& contents);
  // Fails with NSFileReadCorruptFileError (259) naming `path`.
  static Result<FileProviderRegistryContents> decode(std::string_view json, const std::string& path);

 private:
  std::string path_;
};

}  // namespace platform::linux_impl
