#include "raw_answer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace devservice {
namespace {

// Sends all of `bytes`; false when the client is gone.
bool sendAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Waits up to `ms` for the client to close its side; true when it did.
bool clientClosedWithin(int fd, std::int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLRDHUP, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled != 0) return true;
  }
}

}  // namespace

bool needsRawAnswer(const Fault& fault) {
  return fault.contentLength || fault.sendBytes || fault.dripMs > 0 || fault.then != "close";
}

void sendRawAnswer(int fd, const Fault& fault) {
  const std::string& body = fault.body;
  const std::int64_t announced = fault.contentLength.value_or(static_cast<std::int64_t>(body.size()));
  const std::string head = "HTTP/1.1 " + std::to_string(fault.status.value_or(200)) +
                           " Fault\r\nContent-Type: " + fault.contentType +
                           "\r\nContent-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
  const std::size_t count = static_cast<std::size_t>(std::clamp<std::int64_t>(
      fault.sendBytes.value_or(static_cast<std::int64_t>(body.size())), 0, static_cast<std::int64_t>(body.size())));
  bool connected = sendAll(fd, head.data(), head.size());
  for (std::size_t i = 0; connected && i < count;) {
    if (fault.dripMs <= 0) {
      connected = sendAll(fd, body.data(), count);
      break;
    }
    connected = sendAll(fd, body.data() + i, 1) && (++i == count || !clientClosedWithin(fd, fault.dripMs));
  }
  if (connected && fault.then == "stall") clientClosedWithin(fd, fault.stallMs);
  if (fault.then == "reset") {
    // Linger with no time makes the next close send a reset; disconnecting
    // the socket sends it at once, while the library still holds it.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (::connect(fd, &unspecified, sizeof unspecified) == 0) return;
  }
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace devservice
