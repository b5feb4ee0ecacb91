#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fpd {

// What this computer keeps of an item beyond what the service reports: the
// service takes no modification time with an upload and no permission bits
// at all, so programs that set them (touch, tar, rsync, cp -p, chmod +x) would
// otherwise see their change undone.
//
//   modifiedNs    the time a program set, or the time of the last write here,
//                 in nanoseconds since the epoch. A file's holds over the
//                 service's contents `modifiedBase` (and over local contents
//                 not yet sent); a new version made elsewhere makes it stale.
//                 A folder's holds until a change here or one seen from the
//                 service moves it on.
//   mode          permission bits (0777) a program chose, shown as far as the
//                 item's capabilities allow them.
struct LocalAttributes {
  std::optional<std::int64_t> modifiedNs;
  std::string modifiedBase;  // the content version modifiedNs was set over
  std::optional<std::uint32_t> mode;
};

}  // namespace fpd
