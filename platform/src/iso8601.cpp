#include "platform/iso8601.h"

#include <cstdio>

namespace platform {

namespace {

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseIso8601Date(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS is 19 characters; the zone follows.
  int y, mo, d, h, mi, s;
  if (!digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
      !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;

  const std::string_view zone = text.substr(19);
  int offsetSeconds = 0;
  if (zone == "Z") {
    offsetSeconds = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh, zm;
    if (!digits(zone, 1, 2, zh) || !digits(zone, 4, 2, zm) || zh > 23 || zm > 59) return std::nullopt;
    offsetSeconds = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const sys_seconds local = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  return local - seconds{offsetSeconds};
}

std::string formatIso8601Date(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  const sys_days days = floor<std::chrono::days>(time);
  const year_month_day date{days};
  const hh_mm_ss<seconds> clock{time - days};
  const int y = static_cast<int>(date.year());
  if (y >= 0 && y <= 9999) {
    // The common case, written digit by digit (a listing formats one date per item).
    char text[20];
    auto put = [&text](int at, int value, int width) {
      for (int i = at + width - 1; i >= at; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
    };
    put(0, y, 4);
    text[4] = '-';
    put(5, static_cast<int>(static_cast<unsigned>(date.month())), 2);
    text[7] = '-';
    put(8, static_cast<int>(static_cast<unsigned>(date.day())), 2);
    text[10] = 'T';
    put(11, static_cast<int>(clock.hours().count()), 2);
    text[13] = ':';
    put(14, static_cast<int>(clock.minutes().count()), 2);
    text[16] = ':';
    put(17, static_cast<int>(clock.seconds().count()), 2);
    text[19] = 'Z';
    return std::string(text, sizeof text);
  }
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buffer;
}

}  // namespace platform
