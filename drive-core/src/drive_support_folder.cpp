#include "drive_core/drive_support_folder.h"

#include "drive_core/bundle_identifiers.h"
#include "platform/bundle.h"
#include "platform/file_system.h"

namespace drive_core::DriveSupportFolder {

using platform::appendPathComponent;

platform::Result<std::string> directory(bool createIfMissing) {
  auto& fs = platform::FileSystem::standard();
  const auto& own = platform::Bundle::main().identifier;
  const auto& ext = kestroFileProviderBundleIdentifier();

  std::string base;
  if (own && *own == ext) {
    base = KESTRO_TRY(fs.applicationSupportDirectory());
  } else {
    std::string home = KESTRO_TRY(fs.homeDirectory());
    base = home;
    for (const char* component : {"Library", "Containers"}) base = appendPathComponent(base, component);
    base = appendPathComponent(base, ext);
    for (const char* component : {"Data", "Library", "Application Support"})
      base = appendPathComponent(base, component);
  }
  std::string dir = appendPathComponent(base, kFolderName);
  if (createIfMissing) {
    // Owner-only: the folder holds the session and the names of the user's
    // folders. One created looser by an earlier version is tightened.
    KESTRO_CHECK(fs.createDirectories(dir, kFolderMode));
    KESTRO_CHECK(fs.setPosixPermissions(dir, kFolderMode));
  }
  return dir;
}

}  // namespace drive_core::DriveSupportFolder
