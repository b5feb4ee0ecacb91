#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/owned_folder.h"
#include "platform/result.h"

namespace fpd {

// One domain's staged files: the local contents of items written through the
// mount and not yet confirmed by the service, in a folder of the state
// directory (never the cache, so they are never evicted). Names are unique and
// never reused within a run. Thread-safe.
class StagingArea {
 public:
  explicit StagingArea(std::string folder) : folder_(std::move(folder)) {}

  // Removes the files of `folder` (this area's folder, opened and checked by
  // the caller) not in `keep`: a staged copy nobody recorded before a crash.
  void prepare(const runtime::daemon::OwnedFolder& folder, const std::vector<std::string>& keep);

  // A new empty staged file, or one holding a copy of `source`.
  platform::Result<std::string> createEmpty();
  platform::Result<std::string> createCopy(const std::string& source);
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  void remove(const std::string& name);
  const std::string& folder() const { return folder_; }

 private:
  std::string newName();
  std::string folder_;
};

// Copies a file's bytes (reflinked or copied in the kernel where it can) and
// syncs the copy; `to` is created or truncated.
platform::Status copyFileContents(const std::string& from, const std::string& to);

}  // namespace fpd
