#pragma once

// A drive mounted by a real fileproviderd for a black-box test:
//
//   MountFixture drive;            // temporary home, devservice on loopback, host tool configure
//   drive.writeServiceFile("Kestro/Docs/a.txt", "hola");
//   drive.startDaemon();           // waits until the mount is up (30 s at most)
//   run("cat " + shellQuoted(drive.path("Kestro/Docs/a.txt")));
//
// Everything lives under a fresh temporary home (HOME, XDG_STATE_HOME point
// into it; the daemon and the tools the fixture runs get XDG_CACHE_HOME,
// XDG_DATA_HOME and XDG_RUNTIME_DIR in it too, in their own environment). The
// destructor stops the daemon (SIGTERM, then SIGKILL) and undoes any mount
// left behind (fusermount3 -uz), so a failing test never leaves a mount. Not
// thread-safe; one owner.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_environment.h"
#include "devservice_control.h"
#include "devservice_process.h"
#include "temp_home.h"

namespace daemon_test {

inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command line, standard output captured, standard error passed on.
inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline bool isMountPoint(const std::string& path) {
  return run("mountpoint -q " + shellQuoted(path) + " 2>/dev/null").status == 0;
}

// How many times `part` occurs in `text` (notifications in a daemon's log).
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Polls `done` every 20 ms until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class MountFixture {
 public:
  explicit MountFixture(std::string domain = "d1", std::string displayName = "Drive")
      : domain_(std::move(domain)), displayName_(std::move(displayName)) {
    // The daemon's control socket too: tests running side by side each talk to their own daemon.
    std::filesystem::create_directories(home_.path() + "/run");
    std::filesystem::permissions(home_.path() + "/run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(serviceRoot());
    service_.emplace(serviceRoot(), std::vector<std::string>{"--control"});
    configure();
    mountPoint_ = hostTool({"status", domain_, displayName_}).out;
    if (!mountPoint_.empty() && mountPoint_.back() == '\n') mountPoint_.pop_back();
  }

  ~MountFixture() {
    stopDaemon();
    // Every mount under the temporary home goes, the domain's and any other a test made.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::vector<std::string> left;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      // mountinfo writes a space as \040.
      for (std::size_t at; (at = point.find("\\040")) != std::string::npos;) point.replace(at, 4, " ");
      if (point.rfind(home_.path() + "/", 0) == 0) left.push_back(point);
    }
    for (const auto& point : left) run("fusermount3 -uz " + shellQuoted(point));
  }

  MountFixture(const MountFixture&) = delete;
  MountFixture& operator=(const MountFixture&) = delete;

  // Runs the host tool with `arguments`, `input` on its standard input.
  CommandResult hostTool(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::string command = shellQuoted(KESTRO_HOST_PATH);
    for (const auto& argument : arguments) command += " " + shellQuoted(argument);
    const std::string inputFile = home_.path() + "/host-input";
    std::ofstream(inputFile, std::ios::binary) << input;
    return run(withEnvironment(command + " < " + shellQuoted(inputFile)));
  }

  // Installs a session for the domain through the host tool, as the desktop
  // application does; `token` is the service's unless a test wants it refused.
  void configure(const std::string& token = "dev-token") {
    const auto result = hostTool({"configure", domain_, displayName_}, sessionJson(token));
    ASSERT_EQ(result.status, 0) << "host tool configure failed";
  }

  // A session document for the service, as the desktop application writes it.
  std::string sessionJson(const std::string& token = "dev-token") const {
    return R"({"baseUrl":")" + service_->baseUrl() + R"(","userId":"ana","authHeaders":{"authorization":"Bearer )" +
           token + R"("},"structureVersion":1})";
  }

  // Starts fileproviderd with `arguments` and waits for the mount: a second
  // or less normally, longer in a sanitized build on a busy machine.
  void startDaemon(std::vector<std::string> arguments = {}) {
    ASSERT_LT(daemon_, 0) << "daemon already running";
    std::vector<std::string> args{KESTRO_FILEPROVIDERD_PATH};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto entries = test_support::environmentWith(environment_);
    const auto envp = test_support::environmentPointers(entries);
    const std::string log = home_.path() + "/fileproviderd.log";
    const pid_t parent = ::getpid();
    daemon_ = ::fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return isMountPoint(mountPoint_); }, std::chrono::seconds(30)))
        << "no mount at " << mountPoint_ << "\n"
        << daemonLog();
  }

  // SIGTERM, then SIGKILL after five seconds; returns the exit status (-1 if none ran).
  int stopDaemon() {
    if (daemon_ < 0) return -1;
    ::kill(daemon_, SIGTERM);
    int status = 0;
    const bool ended =
        eventually([&] { return ::waitpid(daemon_, &status, WNOHANG) == daemon_; }, std::chrono::seconds(5));
    if (!ended) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, &status, 0);
    }
    daemon_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGKILL, as a crash would end it: no unmount, no last words. The mount
  // left behind is undone so that the next start finds a clean folder.
  void killDaemon() {
    if (daemon_ < 0) return;
    ::kill(daemon_, SIGKILL);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
    daemon_ = -1;
    run("fusermount3 -uz " + shellQuoted(mountPoint_) + " 2>/dev/null");
  }

  std::string daemonLog() const {
    std::ifstream in(home_.path() + "/fileproviderd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The service's side, as a second client changing files directly.
  std::string serviceRoot() const { return home_.path() + "/service"; }
  void writeServiceFile(const std::string& drivePath, const std::string& contents) {
    const std::filesystem::path file = serviceRoot() + "/" + drivePath;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
  }

  // The changes to this process's environment that the daemon and the tools
  // get ("NAME=value", or a bare "NAME" to remove one; see child_environment.h).
  const std::vector<std::string>& environment() const { return environment_; }
  // One more change, for the daemon started afterwards and the tools run then.
  void addEnvironment(std::string change) { environment_.push_back(std::move(change)); }
  // A shell command line run with environment().
  std::string withEnvironment(const std::string& command) const {
    return test_support::commandWithEnvironment(environment_, command);
  }

  // A path inside the mount.
  std::string path(const std::string& drivePath = "") const {
    return drivePath.empty() ? mountPoint_ : mountPoint_ + "/" + drivePath;
  }
  const std::string& mountPoint() const { return mountPoint_; }
  const std::string& domain() const { return domain_; }
  const std::string& home() const { return home_.path(); }
  DevserviceProcess& service() { return *service_; }
  devservice_control::DevserviceControl control() const {
    return devservice_control::DevserviceControl(service_->baseUrl());
  }

  // fileproviderctl with `arguments`, against this test's daemon.
  CommandResult ctl(const std::vector<std::string>& arguments) const {
    std::string command = shellQuoted(KESTRO_FILEPROVIDERCTL_PATH);
    for (const auto& argument : arguments) command += " " + shellQuoted(argument);
    return run(withEnvironment(command));
  }

  // Local changes the daemon has not had confirmed yet (from its status), or
  // -1 when the status does not say.
  long pendingCount() const {
    const std::string out = ctl({"status"}).out;
    const std::string key = "\"pendingCount\":";
    const auto at = out.find(key);
    if (at == std::string::npos) return -1;
    return std::strtol(out.c_str() + at + key.size(), nullptr, 10);
  }

  // Waits until every local change is confirmed by the service.
  bool uploadsDone(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return eventually([&] { return pendingCount() == 0; }, limit);
  }

  std::string serviceFile(const std::string& drivePath) const {
    std::ifstream in(serviceRoot() + "/" + drivePath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Requests logged since the last reset that write to the service (uploads,
  // folders, moves, deletes).
  std::size_t writeRequestCount() const {
    std::size_t count = 0;
    for (const auto& request : control().requests()) {
      for (const char* kind : {"/file", "/folder", "/move", "/delete"})
        if (request.path == std::string("/api/desktop-drive") + kind) ++count;
    }
    return count;
  }

  // Requests logged since the last reset whose path is `path` (and whose body
  // holds `bodyPart`, when given).
  std::size_t requestCount(const std::string& path, const std::string& bodyPart = "") const {
    std::size_t count = 0;
    for (const auto& request : control().requests()) {
      const bool pathMatches =
          path.back() == '*' ? request.path.rfind(path.substr(0, path.size() - 1), 0) == 0 : request.path == path;
      if (pathMatches && (bodyPart.empty() || request.body.find(bodyPart) != std::string::npos)) ++count;
    }
    return count;
  }

 private:
  TempHome home_;
  std::string domain_;
  std::string displayName_;
  std::optional<DevserviceProcess> service_;
  std::vector<std::string> environment_{"XDG_CACHE_HOME=" + home_.path() + "/.cache",
                                        "XDG_DATA_HOME=" + home_.path() + "/.local/share",
                                        "XDG_RUNTIME_DIR=" + home_.path() + "/run"};
  std::string mountPoint_;
  pid_t daemon_ = -1;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace daemon_test
