#pragma once

// Runs the fileproviderctl binary of this build as a child process, for the
// suites that drive it as a user would. The build names the binary in
// KESTRO_FILEPROVIDERCTL_PATH.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace extension_test {

// One finished run: its exit status (128 + the signal when a signal ended it)
// and everything it wrote to each output stream.
struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;  // killed at the time limit
};

// Runs fileproviderctl with `args` in this process's environment (the test's
// home) and waits for it, collecting both output streams. With a `limit`, a
// run still going when it has passed is killed (SIGKILL: status 137) and
// `timedOut` set. Throws std::runtime_error when the process cannot be started.
inline CtlRun runCtl(std::vector<std::string> args, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  args.insert(args.begin(), KESTRO_FILEPROVIDERCTL_PATH);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  CtlRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    int wait = -1;
    if (limit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && !run.timedOut) {
        run.timedOut = true;
        ::kill(pid, SIGKILL);
      }
      wait = run.timedOut ? -1 : static_cast<int>(left.count());
    }
    if (::poll(fds, 2, wait) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace extension_test
