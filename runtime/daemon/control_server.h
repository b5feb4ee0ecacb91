#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace runtime::daemon {

// The daemon's control socket: a Unix stream socket, owner-only (0600), served
// by one thread of its own. Each connection carries one request line (JSON,
// ending in "\n") and gets one response line back, then is closed.
//
// Only processes of the server's own user are answered: a peer whose
// credentials (SO_PEERCRED) name another uid is closed without a word, even if
// the socket's bits were widened by hand. Connections are served side by side
// without blocking: a client that sends nothing, sends slowly, or does not read
// its answer is dropped at its deadline and holds up nobody else. A request
// longer than the limit gets {"error":"request too large"} and is not passed on.
class ControlServer {
 public:
  // Takes the request line without its "\n" and returns one JSON line (a
  // missing final "\n" is added; the text must hold no other line break).
  // Runs on the server's thread, one request at a time: keep it short.
  using Handler = std::function<std::string(std::string_view requestLine)>;

  struct Limits {
    std::size_t maxRequestBytes = 64 * 1024;
    // From accepting a connection to having written its whole answer.
    std::chrono::milliseconds connectionDeadline{5000};
    // Connections beyond this are closed on arrival.
    std::size_t maxConnections = 64;
  };

  // Binds `socketPath` (its folder must exist) and starts serving. A stale
  // socket left by a process that died is replaced; a socket another server
  // still answers on fails with EADDRINUSE, and anything that is not a socket
  // fails with EEXIST, both left untouched. Errors are NSPOSIXErrorDomain
  // values naming the path.
  static platform::Result<std::unique_ptr<ControlServer>> start(std::string socketPath, Handler handler);
  static platform::Result<std::unique_ptr<ControlServer>> start(std::string socketPath, Handler handler, Limits limits);

  // Stops the thread (open connections are dropped) and removes the socket
  // file, unless another server has replaced it meanwhile.
  ~ControlServer();

  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& socketPath() const;

  class Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime::daemon
