/*
 * Starts the child with posix_spawn on three pipes and serves them from a single poll loop, so
 * that neither side can block the other on a full pipe. The loop runs until both output streams
 * end, and only then is the child reaped and its status read. Trouble in starting or polling
 * throws, while a child that fails is an ordinary result for the caller to judge.
 */
#pragma once

// Runs a built executable as a child process, the way the desktop application
// runs the host tool: arguments, an environment (the test's own, with some
// variables replaced or removed), bytes on standard input; collects standard
// output, standard error and the exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

struct ProcessResult {
  int exitStatus = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Variables mapped to nullopt are removed from the child's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// There is no time limit: the call returns once standard output and standard error are closed by
// whoever holds them, which includes processes the child started. `program` must be a path, as
// PATH is not searched.
inline ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                                const std::string& input = {}, const EnvironmentChanges& changes = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Names found in `changes` are skipped here and added below if they have a value, so a
    // replaced variable does not appear twice.
    if (!changes.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  // These pointers aim into the strings of `env`, so the vector must be complete before they are
  // taken: growing it could move the strings. The same holds for `args` and `argv`.
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec matters when several threads start children at once: a child that inherited
  // another's input pipe would hold its write end open, and the other would wait for an end of
  // input that does not come. The dup2 actions give the child its three streams without that flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn answers the error number itself. The child's pipe ends are closed in this process
  // by now; a write end kept here would stop the loop below from ever seeing end of file.
  if (rc != 0) throw std::runtime_error("cannot start " + program);

  // A child that stops reading early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  std::size_t written = 0;
  int inFd = in[1];
  // With no input the child sees end of file at once. Otherwise the pipe is made non-blocking,
  // because a large blocking write could wait on a child that is itself waiting for its output to
  // be read.
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int outFd = out[0], errFd = err[0];
  // Unwritten input does not keep the loop going, since a child may finish without reading it.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Hang-ups and errors count too, not only readiness: the read or write that follows turns
      // them into a closed descriptor.
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        const ssize_t k = ::write(inFd, input.data() + written, input.size() - written);
        if (k > 0) written += static_cast<std::size_t>(k);
        // A lasting error, such as EPIPE from a child that closed its input, counts as everything
        // written, so the pipe is closed below. EAGAIN and EINTR leave the rest for the next
        // round.
        if (k < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written == input.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t k = ::read(fds[i].fd, buffer, sizeof buffer);
      if (k > 0) {
        (fds[i].fd == outFd ? result.out : result.err).append(buffer, static_cast<std::size_t>(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A reference, so that the right one of the two variables becomes -1 and drops out of the
        // next poll.
        int& fd = fds[i].fd == outFd ? outFd : errFd;
        ::close(fd);
        fd = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1, which no normal exit status (0 to 255) can equal.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
