#pragma once

// Runs a program of this build as a child process, as a user would from a
// shell, collecting its exit status and both output streams.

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
#include <string_view>
#include <vector>

#include "child_environment.h"

namespace test_support {

// One finished run: its exit status (128 + the signal when a signal ended it)
// and everything it wrote to each output stream.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;  // killed at the time limit
};

// Runs the program at `path` with `args` in this process's environment (the
// test's home), with the changes of `environment` applied ("NAME=value" adds or
// replaces NAME, a bare "NAME" removes it), and waits for it, collecting both output streams.
// With a `limit`, a run still going when it has passed is killed (SIGKILL:
// status 137) and `timedOut` set. Throws std::runtime_error when the process
// cannot be started. The child's environment is built here, never set in this
// process, whose own threads may be reading it.
inline ProgramRun runProgram(const std::string& path, std::vector<std::string> args,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt,
                             std::vector<std::string> environment = {}) {
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  auto entries = environmentWith(environment);
  auto envp = environmentPointers(entries);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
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

}  // namespace test_support
