/*
 * Checks, clears and creates the folders that get mounted on. Preparing a path looks it up in the
 * kernel's mount table, lazily detaches whatever is mounted there and then creates the folder. The
 * lookup compares text, so both sides are first brought to one form: the wanted path normalised,
 * the table's entry unescaped.
 */
#include "mount_point.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_log.h"

extern char** environ;

namespace fpd::MountPoint {

namespace {

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash counts as an escape only with three octal digits after it: "a\040b" becomes "a
    // b", and anything else is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::string normal(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

bool isMounted(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string wanted = normal(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    if (unescape(mountPoint) == wanted) return true;
  }
  return false;
}

void detach(const std::string& path) {
  if (::geteuid() == 0) {
    // EINVAL means nothing is mounted at the path and ENOENT that it does not exist, so neither
    // leaves anything to undo.
    if (::umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
      logLine("cannot unmount " + path + ": " + std::strerror(errno));
    return;
  }
  const char* argv[] = {"fusermount3", "-u", "-z", "--", path.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    logLine("cannot run fusermount3 for " + path);
    return;
  }
  int status = 0;
  // Reaps the child so that no zombie stays; a signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

platform::Status prepare(const std::string& path) {
  if (isMounted(path)) {
    logLine("clearing a stale mount at " + path);
    detach(path);
  }
  // Comes after the detach, since a dead mount would fail this call; an existing folder is no
  // error.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return platform::fail(platform::Error(platform::kPOSIXErrorDomain, ec.value(), "cannot create " + path));
  return platform::ok();
}

}  // namespace fpd::MountPoint
