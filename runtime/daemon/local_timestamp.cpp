/*
 * Turns a point in time into sortable text by passing its whole seconds through a replaceable
 * clock function and printing the resulting calendar fields, zero-padded.
 */
#include "local_timestamp.h"

#include <time.h>

#include <cstdio>

namespace fpd {

std::tm localWallClock(std::time_t seconds) {
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

std::string localTimestamp(std::chrono::system_clock::time_point when, WallClock clock) {
  const std::tm local = clock(std::chrono::system_clock::to_time_t(when));
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace fpd
