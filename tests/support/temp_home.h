#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "temporary_folder.h"

// A fresh temporary folder, set as $HOME (and $XDG_STATE_HOME below it) for the
// life of the object and removed afterwards.
class TempHome {
 public:
  TempHome() {
    path_ = newTemporaryFolder("kestro-test");
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (path_ + "/.local/state").c_str(), 1);
  }
  ~TempHome() {
    if (!oldHome_.empty()) ::setenv("HOME", oldHome_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string oldHome_;
};
