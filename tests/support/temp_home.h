#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "temporary_folder.h"

namespace temp_home_detail {

// The test process's home: a temporary folder set as $HOME (and
// $XDG_STATE_HOME below it) once, while the process starts and before any of
// its threads could read the environment. setenv is not safe beside a thread
// reading the environment, so no test changes these afterwards; a TempHome
// empties this folder instead. Removed when the process ends normally (not in
// a forked child).
class ProcessHome {
 public:
  ProcessHome() : path_(newTemporaryFolder("kestro-test")), owner_(::getpid()) {
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (path_ + "/.local/state").c_str(), 1);
  }
  ~ProcessHome() {
    if (::getpid() != owner_) return;
    empty();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  ProcessHome(const ProcessHome&) = delete;
  ProcessHome& operator=(const ProcessHome&) = delete;

  const std::string& path() const { return path_; }

  // Removes everything in the folder, also what a test left unreadable or
  // unwritable.
  void empty() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      std::error_code removed;
      std::filesystem::remove_all(entry.path(), removed);
      if (removed) {
        makeWritable(entry.path());
        std::filesystem::remove_all(entry.path(), removed);
      }
    }
  }

 private:
  static void makeWritable(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    if (!std::filesystem::is_directory(path, ec)) return;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) makeWritable(entry.path());
  }

  std::string path_;
  pid_t owner_;
};

// Made while the process starts, before main.
inline ProcessHome processHome;

}  // namespace temp_home_detail

// The test's home, fresh: the process's home folder ($HOME, with
// $XDG_STATE_HOME below it), emptied when the object is made and again when it
// goes. The environment is never changed here (see ProcessHome).
class TempHome {
 public:
  TempHome() { temp_home_detail::processHome.empty(); }
  ~TempHome() { temp_home_detail::processHome.empty(); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return temp_home_detail::processHome.path(); }
};
