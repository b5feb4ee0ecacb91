#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace fpd {

// One line on standard error, prefixed with the time and "fileproviderd": the
// daemon runs in the foreground (or under systemd, whose journal keeps its
// standard error). Thread-safe; lines never interleave.
void logLine(std::string_view message);

// A time as ISO 8601 in UTC, to the second: "2025-01-31T12:00:00Z".
std::string isoTime(std::chrono::system_clock::time_point time);

}  // namespace fpd
