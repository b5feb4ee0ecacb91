/*
 * Formats UTC timestamps and writes timestamped lines straight to the standard error descriptor,
 * without stdio buffering or a lock.
 */
#include "daemon_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace fpd {

std::string isoTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void logLine(std::string_view message) {
  std::string line = isoTime(std::chrono::system_clock::now()) + " fileproviderd: ";
  line.append(message);
  line.push_back('\n');
  // One write per line: the kernel keeps lines of concurrent writers apart.
  std::size_t done = 0;
  // Goes round again only after a partial write. An error gives up on the rest of the line, as
  // there is nowhere left to report it.
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace fpd
