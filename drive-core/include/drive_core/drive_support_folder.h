#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace drive_core {

// The folder "KestroDesktopDrive" in the Application Support folder of the
// extension's container: ~/Library/Containers/<extension id>/Data/Library/
// Application Support/KestroDesktopDrive. Inside the extension it is found
// through the platform's Application Support folder, elsewhere it is built
// from the home folder; both name the same place.
namespace DriveSupportFolder {

inline constexpr const char* kFolderName = "KestroDesktopDrive";
inline constexpr std::uint32_t kFolderMode = 0700;

// The folder's path; with createIfMissing, the folder and its missing parents
// are created first, owner-only (kFolderMode), and the folder itself is set
// to kFolderMode when it existed with other permissions. Fails with NSFileReadNoPermissionError when the extension has
// no Application Support folder, or with the file system's error.
platform::Result<std::string> directory(bool createIfMissing);

}  // namespace DriveSupportFolder
}  // namespace drive_core
