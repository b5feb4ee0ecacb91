#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Internet date-time texts, as the platform's ISO 8601 formatter reads and
// writes them with its default options: "YYYY-MM-DDTHH:MM:SS" followed by "Z"
// or a "+hh:mm" / "-hh:mm" zone. No fractional seconds, no lower-case
// separators, no other shapes; the calendar fields must name a real instant
// (month 1-12, a day the month has, hour 0-23, minute and second 0-59).
// Pure functions; any thread.

// The instant the text names, or absent when it does not parse.
std::optional<std::chrono::sys_seconds> parseIso8601Date(std::string_view text);

// The instant in UTC: "YYYY-MM-DDTHH:MM:SSZ". A year outside 0000-9999 (a
// zone's offset can carry a text of year 0000 or 9999 across) is written in
// ISO 8601's expanded form, a sign and at least four digits: year -1 (2 BC)
// as "-0001", year 10000 as "+10000". Any instant gives one such text.
std::string formatIso8601Date(std::chrono::sys_seconds time);

}  // namespace platform
