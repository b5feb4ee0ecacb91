/*
 * Moves whole byte strings through the standard descriptors with unbuffered system calls, looping
 * because one call may transfer only part, and retrying calls that a signal interrupted.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/standard_streams.h"

namespace platform::StandardStreams {

namespace {

// On failure, leading bytes may already have been written.
Status writeAll(int fd, std::string_view bytes, const char* name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::cocoa(cocoa_error::kFileWriteUnknown,
                               std::string("Writing to ") + name + " failed: " + std::strerror(errno)));
    }
    // Drops what was taken: if 10 bytes are offered and 4 accepted, the next pass offers the last
    // 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

Result<std::string> readInputToEnd(std::size_t limit) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::cocoa(cocoa_error::kFileReadUnknown,
                               std::string("Reading standard input failed: ") + std::strerror(errno)));
    }
    if (n == 0) return data;
    // Checked before appending, so data never grows past limit; with limit 10 and 8 bytes held, 2
    // more fit and 3 fail.
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      // What was read may be secret: forget it before failing.
      std::fill(data.begin(), data.end(), '\0');
      return fail(Error::cocoa(cocoa_error::kFileReadTooLarge,
                               "Standard input is larger than " + std::to_string(limit) + " bytes."));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

Status writeOutput(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes, "standard output"); }

Status writeError(std::string_view bytes) { return writeAll(STDERR_FILENO, bytes, "standard error"); }

}  // namespace platform::StandardStreams
