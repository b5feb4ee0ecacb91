#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

// A new, empty folder below the system's temporary folder, named
// "<prefix>-XXXXXX". Throws std::system_error when none can be made: the test
// (or suite) that asked fails there, instead of working in a folder that is
// not there.
inline std::string newTemporaryFolder(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "cannot make a temporary folder " + pattern);
  }
  return pattern;
}
