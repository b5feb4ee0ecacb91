/*
 * Works out the times and permission bits shown for an item from its record. The item's
 * capabilities set an upper limit that holds for kept and default bits alike, and a file's kept
 * time gives way to the service's once it no longer belongs to the contents shown.
 */
#include "shown_attributes.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/file_provider_item.h"

namespace fpd {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool isFolder(const ItemRecord& record) { return record.item.isDirectory || record.inode == kRootInode; }

}  // namespace

std::int64_t shownModifiedNs(const ItemRecord& record) {
  const auto& local = record.local;
  if (local.modifiedNs) {
    if (isFolder(record) || !record.staged.empty() || local.modifiedBase == record.item.contentVersion)
      return *local.modifiedNs;
  }
  return nanosecondsOf(record.item.modified, 0);
}

mode_t allowedPermissions(const ItemRecord& record) {
  const auto caps = record.item.capabilities;
  mode_t allowed = 0;
  if (caps & platform::ItemCapabilities::kAllowsReading) allowed |= 0555;
  if (caps & platform::ItemCapabilities::kAllowsWriting) allowed |= 0222;
  return allowed;
}

mode_t defaultPermissions(const ItemRecord& record) {
  // A file that may be read but not written gets 0644 & 0555 = 0444, and such a folder 0755 & 0555
  // = 0555.
  return (isFolder(record) ? 0755 : 0644) & allowedPermissions(record);
}

mode_t shownPermissions(const ItemRecord& record) {
  if (!record.local.mode) return defaultPermissions(record);
  return static_cast<mode_t>(*record.local.mode) & allowedPermissions(record);
}

std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t nanosecondsOf(std::int64_t seconds, std::int64_t nanoseconds) {
  // One second inside the true limit, at 9223372035, so that multiplying and then adding up to
  // 999999999 nanoseconds still fits 64 bits.
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond + 1;
  return std::clamp(seconds, kEarliest, kLatest) * kNanosPerSecond + nanoseconds;
}

bool permissionsKeepable(const ItemRecord& record, mode_t mode) {
  if (mode & ~static_cast<mode_t>(0777)) return false;
  return (mode & ~allowedPermissions(record)) == 0;
}

}  // namespace fpd
