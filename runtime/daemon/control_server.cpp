/*
 * Serves the control socket from a single thread built around poll. start() claims the path, binds
 * and listens, then hands the listener to Impl, whose thread accepts peers, gathers each request
 * line, calls the handler and writes the answer back. Each connection keeps its own buffers and
 * deadline, so a partial read or write resumes on a later round. The connection list is touched by
 * that thread alone and needs no lock; an eventfd is how the destructor reaches it.
 */
#include "daemon/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/logger.h"

namespace runtime::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// "/run/a.sock" gives "/run", "/a.sock" gives "/", and a bare "a.sock" gives ".", so that
// appending "/" and a name yields a path in the same folder.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

platform::Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too: the last byte is kept for the NUL that the zeroed
  // structure supplies.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return platform::fail(platform::Error::posix(ENAMETOOLONG, "control socket path " + path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Sole owner of a descriptor, with -1 for none. Declaring the moves rules out copies, so a
// descriptor is not closed twice; a moved-from Fd holds -1 and its destructor does nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Whether a server still answers on the socket at `path`. A full backlog
// (EAGAIN) counts as answering: the server is alive, only busy.
bool someoneAnswers(const sockaddr_un& address) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

// A connection moves one way: `in` grows until a line is complete, `answered` is set once `out`
// holds the answer, and `done` asks serve() to drop it. `written` counts the bytes of `out`
// already sent. Erasing the element closes its descriptor.
struct Connection {
  Fd fd;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  std::size_t written = 0;
  bool answered = false;
  bool done = false;
};

}  // namespace

class ControlServer::Impl {
 public:
  Impl(std::string path, Handler handler, Limits limits, Fd listener, Fd wake, dev_t device, ino_t inode)
      : path_(std::move(path)),
        handler_(std::move(handler)),
        limits_(limits),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        device_(device),
        inode_(inode) {
    // Started in the body, once all members are built, because serve() uses them straight away.
    thread_ = std::thread([this] { serve(); });
  }

  ~Impl() {
    // Writing to the eventfd makes it readable, which ends the thread's poll even when that has no
    // timeout. The join must come before the members are destroyed, as the thread still uses them.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
    // Remove the socket only while it is still the one this server bound: a
    // later server may have taken the name over.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

 private:
  void serve() {
    std::vector<pollfd> fds;
    for (;;) {
      // Rebuilt each round: slot 0 is the wake-up, slot 1 the listener, and connection i sits in
      // slot i + 2.
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      fds.push_back({listener_.get(), POLLIN, 0});
      for (const auto& c : connections_) {
        // Asks for writability only once there is an answer; an idle socket is nearly always
        // writable, so asking earlier would make poll return at once, over and over.
        fds.push_back({c.fd.get(), static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
      }
      int timeout = -1;
      // Without connections poll sleeps until an event. Otherwise it wakes for the nearest
      // deadline: 1200 ms away gives 1200, one already past gives 0, and anything over a minute is
      // cut to 60000 and worked out again next round.
      if (!connections_.empty()) {
        const auto next = std::min_element(connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
                            return a.deadline < b.deadline;
                          })->deadline;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        logger_.error(std::string("control socket poll failed: ") + std::strerror(errno));
        return;
      }
      if (fds[0].revents) return;
      // Connections first: their slots in `fds` follow their order, which
      // accepting would change.
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (fds[i + 2].revents) progress(connections_[i]);
      }
      if (fds[1].revents & POLLIN) acceptAll();
      const auto now = Clock::now();
      // Runs after the sockets were served, so an answer that could be finished in this round
      // still goes out. A passed deadline drops the connection whichever phase it is in.
      std::erase_if(connections_, [now](const Connection& c) { return c.done || now >= c.deadline; });
    }
  }

  void acceptAll() {
    for (;;) {
      Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd.get() < 0) {
        // The peer gave up before it was accepted, or a signal came; others may still be queued,
        // so the loop goes on until EAGAIN.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          logger_.error(std::string("control socket accept failed: ") + std::strerror(errno));
        }
        return;
      }
      ucred peer{};
      socklen_t length = sizeof(peer);
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        logger_.error("control socket: refused a connection from uid " + std::to_string(peer.uid));
        continue;
      }
      // Leaving the iteration destroys `fd`, which closes the connection unanswered.
      if (connections_.size() >= limits_.maxConnections) continue;
      Connection c;
      c.fd = std::move(fd);
      c.deadline = Clock::now() + limits_.connectionDeadline;
      connections_.push_back(std::move(c));
    }
  }

  void progress(Connection& c) {
    if (!c.answered) readRequest(c);
    // Not an else: a request completed just above is answered in the same round, without waiting
    // for another poll.
    if (c.answered && !c.done) writeAnswer(c);
  }

  void readRequest(Connection& c) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof(buffer), 0);
      if (n == 0) {  // closed before a whole line: nothing to answer
        c.done = true;
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
        return;
      }
      const std::size_t before = c.in.size();
      c.in.append(buffer, static_cast<std::size_t>(n));
      // Only the new bytes are searched, as the earlier ones held no newline. The newline's index
      // is the line's length, so with a limit of 65536 a line of exactly 65536 bytes passes and
      // one of 65537 is refused below.
      const auto newline = c.in.find('\n', before);
      if (newline != std::string::npos && newline <= limits_.maxRequestBytes) {
        // Drops the newline and whatever followed it. The handler gets a view into `in`, which
        // must therefore stay unchanged until it returns.
        c.in.resize(newline);
        answer(c, c.in);
        return;
      }
      if (c.in.size() > limits_.maxRequestBytes) {
        c.out = "{\"error\":\"request too large\"}\n";
        c.answered = true;
        return;
      }
    }
  }

  void answer(Connection& c, std::string_view line) {
    try {
      c.out = handler_(line);
    } catch (...) {
      // The handler is the daemon's; an escaped exception must not end the
      // server's thread.
      c.out = "{\"error\":\"internal error\"}";
    }
    if (c.out.empty() || c.out.back() != '\n') c.out.push_back('\n');
    c.answered = true;
  }

  void writeAnswer(Connection& c) {
    while (c.written < c.out.size()) {
      // A full socket buffer leaves `written` where it stopped, and the next POLLOUT continues
      // from there.
      const ssize_t n = ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
        return;
      }
      c.written += static_cast<std::size_t>(n);
    }
    c.done = true;
  }

  const std::string path_;
  const Handler handler_;
  const Limits limits_;
  Fd listener_;
  Fd wake_;
  const dev_t device_;
  const ino_t inode_;
  platform::Logger logger_{"com.kestro.fileproviderd", "control"};
  std::vector<Connection> connections_;  // the server thread's alone
  std::thread thread_;
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServer::~ControlServer() = default;

const std::string& ControlServer::socketPath() const { return impl_->path(); }

platform::Result<std::unique_ptr<ControlServer>> ControlServer::start(std::string socketPath, Handler handler) {
  return start(std::move(socketPath), std::move(handler), Limits{});
}

platform::Result<std::unique_ptr<ControlServer>> ControlServer::start(std::string socketPath, Handler handler,
                                                                      Limits limits) {
  const sockaddr_un address = KESTRO_TRY(addressOf(socketPath));

  struct stat existing {};
  // lstat does not follow links, so a symbolic link at this path counts as "not a socket", even
  // one that points to a socket.
  if (::lstat(socketPath.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return platform::fail(platform::Error::posix(EEXIST, "not a socket, left in place: " + socketPath));
    }
    if (someoneAnswers(address)) {
      return platform::fail(platform::Error::posix(EADDRINUSE, "another server answers on " + socketPath));
    }
  } else if (errno != ENOENT) {
    return platform::fail(platform::Error::posix(errno, socketPath));
  }

  // Bound under a temporary name, narrowed to owner-only, then renamed over
  // the final name: the socket is never reachable with the umask's bits, and
  // a stale socket is replaced in one step.
  const std::string temporary = folderOf(socketPath) + "/.ctl." + std::to_string(::getpid()) + ".tmp";
  // The temporary path must fit a socket address as well, and it can be longer than the final one.
  const sockaddr_un temporaryAddress = KESTRO_TRY(addressOf(temporary));
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return platform::fail(platform::Error::posix(errno, "control socket"));
  ::unlink(temporary.c_str());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&temporaryAddress), sizeof(temporaryAddress)) != 0) {
    return platform::fail(platform::Error::posix(errno, temporary));
  }
  // The errno is passed as an argument, and so is read before the unlink here can change it.
  const auto discard = [&](int errnum, const std::string& what) {
    ::unlink(temporary.c_str());
    return platform::fail(platform::Error::posix(errnum, what));
  };
  if (::chmod(temporary.c_str(), 0600) != 0) return discard(errno, temporary);
  // Listening starts before the rename, so a client that finds the final name can already connect.
  if (::listen(listener.get(), 64) != 0) return discard(errno, temporary);
  if (::rename(temporary.c_str(), socketPath.c_str()) != 0) return discard(errno, socketPath);
  struct stat bound {};
  // Device and inode identify this very socket file; the destructor compares them before removing
  // anything.
  if (::lstat(socketPath.c_str(), &bound) != 0) return platform::fail(platform::Error::posix(errno, socketPath));

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    ::unlink(socketPath.c_str());
    return platform::fail(platform::Error::posix(errno, "control socket wake-up"));
  }
  auto impl = std::make_unique<Impl>(std::move(socketPath), std::move(handler), limits, std::move(listener),
                                     std::move(wake), bound.st_dev, bound.st_ino);
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

}  // namespace runtime::daemon
