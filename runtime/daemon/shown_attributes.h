#pragma once

#include <sys/types.h>

#include <cstdint>

#include "item_store.h"

namespace fpd {

// The attributes the mount shows for an item: the service's, with what this
// computer keeps of its own (LocalAttributes) laid over them. Pure functions,
// any thread.

// Nanoseconds since the epoch: a folder's local time whenever it has one; a
// file's local time while it is over the contents the item has (or the
// item's contents are local and unsent), else the service's time.
std::int64_t shownModifiedNs(const ItemRecord& record);

// The permission bits the item's capabilities allow: read (and, for a file,
// execute; for a folder, search) when it may be read, write when it may be
// written or added to.
mode_t allowedPermissions(const ItemRecord& record);

// The permission bits shown: the kept ones within allowedPermissions, else
// 0644 (0755 for a folder) within them.
mode_t shownPermissions(const ItemRecord& record);

// The default bits shown for an item that keeps none.
mode_t defaultPermissions(const ItemRecord& record);

// The wall clock as local times are kept: nanoseconds since the epoch.
std::int64_t nowNanoseconds();

// A time in nanoseconds since the epoch, held to what 64 bits of them reach
// (the years 1677 to 2262), as a disk holds a time to its own range.
std::int64_t nanosecondsOf(std::int64_t seconds, std::int64_t nanoseconds);

// Whether `mode` (a chmod's) can be kept: permission bits only (no set-user,
// set-group or sticky bit) and none beyond allowedPermissions.
bool permissionsKeepable(const ItemRecord& record, mode_t mode);

}  // namespace fpd
