#pragma once

// Runs kestro-devservice as a child process for a test or a benchmark.
//
//   DevserviceProcess service(rootDir, {"--control"});
//   std::string url = service.baseUrl();   // "http://127.0.0.1:PORT"
//
// The constructor starts the server on a free loopback port (it adds
// "--listen 127.0.0.1:0" unless extraArgs has a --listen), waits for its
// "listening http://..." line and throws std::runtime_error when it cannot
// start. The destructor stops it (SIGTERM, then SIGKILL after five seconds);
// the child also gets SIGTERM should the test process die first. The server's
// standard error goes to the test's.
//
// Finding the binary: the environment variable KESTRO_DEVSERVICE_BIN when set;
// otherwise the build puts the server at <build>/bin/kestro-devservice, and the
// folders above the running executable are searched for bin/kestro-devservice
// (a test at <build>/tests/<dir>/<name> finds <build>/bin). A test target that
// uses this header should depend on the server so the build makes it:
//   add_dependencies(<test target> kestro-devservice)
//
// Not thread-safe; one owner. Default auth header of the server:
// "authorization: Bearer dev-token" (see devservice::DevserviceOptions). The
// server gets the tests' key for its log's header digests (redacted_header.h).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_environment.h"
#include "devservice_log_key.h"

class DevserviceProcess {
 public:
  explicit DevserviceProcess(std::string rootDir, std::vector<std::string> extraArgs = {})
      : rootDir_(std::move(rootDir)) {
    const std::string binary = binaryPath();
    std::vector<std::string> args{binary, "--root", rootDir_};
    bool hasListen = false;
    for (const std::string& arg : extraArgs) hasListen = hasListen || arg == "--listen";
    if (!hasListen) {
      args.push_back("--listen");
      args.push_back("127.0.0.1:0");
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment =
        test_support::environmentWith({std::string(kDevserviceLogKeyVariable) + "=" + kDevserviceLogKey});
    std::vector<char*> envp = test_support::environmentPointers(environment);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("devservice: pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      throw std::runtime_error("devservice: fork failed");
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(pipeFds[1], STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    stdout_ = pipeFds[0];

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{stdout_, POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        stop();
        throw std::runtime_error("devservice: no listening line from " + binary);
      }
      char buffer[256];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stop();
        throw std::runtime_error("devservice: " + binary + " exited before listening");
      }
      line.append(buffer, static_cast<std::size_t>(n));
    }
    line.erase(line.find('\n'));
    const std::string prefix = "listening ";
    const auto colon = line.rfind(':');
    if (line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
      stop();
      throw std::runtime_error("devservice: unexpected first line: " + line);
    }
    baseUrl_ = line.substr(prefix.size());
    port_ = std::atoi(line.c_str() + colon + 1);
  }

  ~DevserviceProcess() { stop(); }

  DevserviceProcess(const DevserviceProcess&) = delete;
  DevserviceProcess& operator=(const DevserviceProcess&) = delete;

  const std::string& baseUrl() const { return baseUrl_; }
  int port() const { return port_; }
  const std::string& rootDir() const { return rootDir_; }
  pid_t pid() const { return pid_; }

  // Stops the server and waits for it; returns its exit status as waitpid
  // reports it, or -1 when it was already stopped. Called by the destructor.
  int stop() {
    int status = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    if (stdout_ >= 0) {
      ::close(stdout_);
      stdout_ = -1;
    }
    return status;
  }

  // Where the server binary is taken from (see the header comment).
  static std::string binaryPath() {
    if (const char* env = std::getenv("KESTRO_DEVSERVICE_BIN"); env && *env) return env;
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (int up = 0; !ec && up < 6 && !dir.empty(); ++up) {
      const std::filesystem::path candidate = dir / "bin" / "kestro-devservice";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      if (dir == dir.parent_path()) break;
      dir = dir.parent_path();
    }
    throw std::runtime_error("devservice: kestro-devservice not found; build it or set KESTRO_DEVSERVICE_BIN");
  }

 private:
  std::string rootDir_;
  std::string baseUrl_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdout_ = -1;
};
