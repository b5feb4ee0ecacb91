#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace fpd {

// How a moment reads on a clock: its calendar fields in some time zone.
using WallClock = std::tm (*)(std::time_t seconds);

// The machine's local time zone (TZ), the clock the user reads beside the file
// manager. Any thread.
std::tm localWallClock(std::time_t seconds);

// `when` as "YYYY-MM-DD HHMMSS" on `clock`, the local time zone unless a
// caller says otherwise. Used in the names the daemon makes for the user:
// conflict copies and recovery folders. Any thread.
std::string localTimestamp(std::chrono::system_clock::time_point when, WallClock clock = localWallClock);

}  // namespace fpd
