#pragma once

#include <string>

#include "platform/result.h"

namespace fpd::MountPoint {

// Whether `path` is a mount point now (per /proc/self/mountinfo).
bool isMounted(const std::string& path);

// Makes `path` ready to mount on: creates the folder when missing and detaches
// whatever is mounted there (a crashed daemon's mount answers ENOTCONN to
// everything and would block the new one).
platform::Status prepare(const std::string& path);

// Lazily unmounts `path`: umount2(MNT_DETACH) as root, else fusermount3 -uz.
void detach(const std::string& path);

}  // namespace fpd::MountPoint
