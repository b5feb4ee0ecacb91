#pragma once

// One computer of the user: its own home folder, the host tool configuring
// the domain against a given service, and a real fileproviderd mounting it.
// Two of these against one service are two computers of one user.
//
//   Computer a(home + "/a", service.baseUrl());
//   a.start({"--write-back-delay", "0"});   // waits for the mount (30 s at most)
//   a.path("Kestro/Mis archivos/x.txt");
//
// The daemon and the tools get HOME and the XDG folders inside `home` in
// their own environment (the test process's is never changed). The
// destructor stops the daemon (SIGTERM, then SIGKILL) and undoes the mount.
// Not thread-safe, except kill(), which a watchdog may call from another
// thread while the owner is stuck in a call on the mount.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mount_fixture.h"

namespace sync_checker {

using daemon_test::CommandResult;
using daemon_test::eventually;
using daemon_test::run;
using daemon_test::shellQuoted;

class Computer {
 public:
  Computer(std::string home, std::string serviceUrl) : home_(std::move(home)), serviceUrl_(std::move(serviceUrl)) {
    std::filesystem::create_directories(home_ + "/run");
    std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);
    environment_ = {"HOME=" + home_,
                    "XDG_STATE_HOME=" + home_ + "/.local/state",
                    "XDG_CACHE_HOME=" + home_ + "/.cache",
                    "XDG_DATA_HOME=" + home_ + "/.local/share",
                    "XDG_CONFIG_HOME=" + home_ + "/.config",
                    "XDG_RUNTIME_DIR=" + home_ + "/run"};
    const std::string session = R"({"baseUrl":")" + serviceUrl_ +
                                R"(","userId":"ana","authHeaders":{"authorization":"Bearer dev-token"},)"
                                R"("structureVersion":1})";
    configured_ = hostTool({"configure", kDomain, kDisplayName}, session).status == 0;
    mountPoint_ = hostTool({"status", kDomain, kDisplayName}).out;
    if (!mountPoint_.empty() && mountPoint_.back() == '\n') mountPoint_.pop_back();
  }

  ~Computer() {
    (void)terminate();
    unmount();
  }

  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  bool configured() const { return configured_ && !mountPoint_.empty(); }

  // Starts fileproviderd with `arguments` and waits for its mount; false
  // when the mount did not come up within 30 seconds.
  bool start(const std::vector<std::string>& arguments) {
    if (pid_ > 0) return false;
    arguments_ = arguments;
    std::vector<std::string> args{KESTRO_FILEPROVIDERD_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto entries = test_support::environmentWith(environment_);
    const auto envp = test_support::environmentPointers(entries);
    const std::string log = home_ + "/fileproviderd.log";
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    pid_ = child;
    return eventually([&] { return daemon_test::isMountPoint(mountPoint_); }, std::chrono::seconds(30));
  }

  // The same daemon again, with the arguments of the last start.
  bool restart() { return start(arguments_); }

  // SIGTERM; the exit status when it ended by itself within ten seconds,
  // nullopt when it had to be killed (or was not running).
  std::optional<int> terminate() {
    const pid_t pid = pid_.exchange(-1);
    if (pid <= 0) return std::nullopt;
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // SIGKILL, as a crash would end it; the mount left behind is undone. Also
  // the watchdog's way to free a call stuck on the mount.
  void kill() {
    const pid_t pid = pid_.exchange(-1);
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    unmount();
  }

  // How the daemon ended when it ended without being asked; nullopt while
  // it runs (or when it was stopped on purpose).
  std::optional<std::string> endedByItself() {
    const pid_t pid = pid_.load();
    if (pid <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    pid_ = -1;
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }

  bool running() const { return pid_.load() > 0; }

  // Every thread's stack of the running daemon (through gdb), for a report
  // of a daemon that stopped answering; empty when it is not running.
  std::string stacks() const {
    const pid_t pid = pid_.load();
    if (pid <= 0) return "";
    return run("timeout 60 gdb -p " + std::to_string(pid) +
               " -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)'")
        .out;
  }

  void unmount() const { run("fusermount3 -uz " + shellQuoted(mountPoint_) + " 2>/dev/null"); }

  CommandResult hostTool(const std::vector<std::string>& arguments, const std::string& input = "") const {
    std::string command = shellQuoted(KESTRO_HOST_PATH);
    for (const auto& argument : arguments) command += " " + shellQuoted(argument);
    const std::string inputFile = home_ + "/host-input";
    std::ofstream(inputFile, std::ios::binary | std::ios::trunc) << input;
    return run(test_support::commandWithEnvironment(environment_, command + " < " + shellQuoted(inputFile)));
  }

  CommandResult ctl(const std::vector<std::string>& arguments) const {
    std::string command = shellQuoted(KESTRO_FILEPROVIDERCTL_PATH);
    for (const auto& argument : arguments) command += " " + shellQuoted(argument);
    return run(test_support::commandWithEnvironment(environment_, command + " 2>/dev/null"));
  }

  // Local changes not yet confirmed by the service, from the daemon's
  // status; -1 when the status does not say.
  long pendingCount() const {
    const std::string out = ctl({"status"}).out;
    const std::string key = "\"pendingCount\":";
    const auto at = out.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(out.c_str() + at + key.size(), nullptr, 10);
  }

  std::string log() const { return daemon_test::readFile(home_ + "/fileproviderd.log"); }

  // A path inside the mount.
  std::string path(const std::string& drivePath = "") const {
    return drivePath.empty() ? mountPoint_ : mountPoint_ + "/" + drivePath;
  }
  const std::string& mountPoint() const { return mountPoint_; }
  // Where the daemon puts edits away that could not reach the service.
  std::string recoveryFolder() const { return home_ + "/.local/share/Kestro Recovery/" + kDisplayName; }

  static constexpr const char* kDomain = "d1";
  static constexpr const char* kDisplayName = "Drive";

 private:
  std::string home_;
  std::string serviceUrl_;
  std::vector<std::string> environment_;
  std::vector<std::string> arguments_;
  std::string mountPoint_;
  bool configured_ = false;
  std::atomic<pid_t> pid_{-1};
};

}  // namespace sync_checker
