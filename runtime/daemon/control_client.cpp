/*
 * Carries out one blocking exchange over a Unix stream socket: connect, send the line, read up to
 * the first newline. The socket itself is non-blocking; when a step cannot go on, it waits in
 * waitFor and tries again. One deadline, fixed on entry, is shared by all the steps, so the
 * timeout bounds the whole exchange and not each wait. The Socket guard closes the descriptor on
 * every way out.
 */
#include "daemon/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace runtime::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for `events` until the deadline; false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // A poll that runs out (0) or is interrupted by a signal goes round again with the remaining
  // time worked out afresh, so neither stretches the deadline. One poll lasts at most 60 s, which
  // also keeps the value within an int.
  for (;;) {
    // Rounded up: with 0.4 ms left this gives 1, where rounding down would give 0 and report a
    // timeout early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next call report it
  }
}

}  // namespace

platform::Result<std::string> sendControlRequest(const std::string& socketPath, std::string_view requestLine,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size must stay below the array's, so that the zeroed address keeps a NUL after the copied
  // path.
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
    return platform::fail(platform::Error::posix(ENAMETOOLONG, "control socket path " + socketPath));
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

  Socket s;
  s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return platform::fail(platform::Error::posix(errno, "control socket"));
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // Saved at once, since building the error text below may change errno.
    const int errnum = errno;
    if (errnum == ENOENT || errnum == ECONNREFUSED) {
      return platform::fail(platform::Error(platform::kPOSIXErrorDomain, errnum,
                                            "fileproviderd is not running (nothing answers at " + socketPath + ")"));
    }
    if (errnum != EAGAIN && errnum != EINPROGRESS) return platform::fail(platform::Error::posix(errnum, socketPath));
    if (!waitFor(s.fd, POLLOUT, deadline)) {
      return platform::fail(
          platform::Error::posix(ETIMEDOUT, "fileproviderd did not accept the request at " + socketPath));
    }
  }

  std::string request(requestLine);
  request.push_back('\n');
  std::size_t sent = 0;
  while (sent < request.size()) {
    // The kernel may take only part of the request; `sent` marks where to resume. MSG_NOSIGNAL
    // turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(s.fd, POLLOUT, deadline)) {
        return platform::fail(
            platform::Error::posix(ETIMEDOUT, "fileproviderd did not take the request at " + socketPath));
      }
    } else if (errno != EINTR) {
      return platform::fail(platform::Error::posix(errno, "sending to " + socketPath));
    }
  }

  std::string response;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      response.append(buffer, static_cast<std::size_t>(n));
      if (const auto newline = response.find('\n'); newline != std::string::npos) {
        response.resize(newline);
        return response;
      }
      if (response.size() > kMaxResponseBytes) {
        return platform::fail(platform::Error::posix(EMSGSIZE, "answer from " + socketPath));
      }
    } else if (n == 0) {
      // An end of stream before the newline is a failure even when some bytes came: a partial
      // answer is never returned.
      return platform::fail(
          platform::Error::posix(ECONNRESET, "fileproviderd closed the connection without an answer at " + socketPath));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(s.fd, POLLIN, deadline)) {
        return platform::fail(platform::Error::posix(ETIMEDOUT, "no answer from fileproviderd at " + socketPath));
      }
    } else if (errno != EINTR) {
      return platform::fail(platform::Error::posix(errno, "reading from " + socketPath));
    }
  }
}

}  // namespace runtime::daemon
