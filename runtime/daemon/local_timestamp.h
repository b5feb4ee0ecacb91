#pragma once

#include <chrono>
#include <string>

namespace fpd {

// `when` as "YYYY-MM-DD HHMMSS" in the machine's local time zone (TZ), the
// clock the user reads beside the file manager. Used in the names the daemon
// makes for the user: conflict copies and recovery folders. Any thread.
std::string localTimestamp(std::chrono::system_clock::time_point when);

}  // namespace fpd
