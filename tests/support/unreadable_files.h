#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"

// What can stand where the system keeps one of its own files (the session,
// snapshot or registry file) without being a file it could have written, and
// how a read of it must fail: at once, without waiting on a writer, without
// reading what is there.
struct UnreadableFile {
  const char* name;
  std::int64_t code;  // the NSCocoaErrorDomain code of the failed read
  // Puts the thing at `path`, replacing what was there; `limit` is the size
  // the reader accepts.
  void (*place)(const std::string& path, std::size_t limit);
};

inline const std::vector<UnreadableFile>& unreadableFiles() {
  static const std::vector<UnreadableFile> cases = {
      {"a link to /dev/zero", platform::cocoa_error::kFileReadUnknown,
       [](const std::string& path, std::size_t) { std::filesystem::create_symlink("/dev/zero", path); }},
      {"a FIFO", platform::cocoa_error::kFileReadUnknown,
       [](const std::string& path, std::size_t) { ::mkfifo(path.c_str(), 0600); }},
      {"a folder", platform::cocoa_error::kFileReadUnknown,
       [](const std::string& path, std::size_t) { std::filesystem::create_directory(path); }},
      // Sparse: the size is there without the bytes.
      {"a file one byte over the limit", platform::cocoa_error::kFileReadTooLarge,
       [](const std::string& path, std::size_t limit) {
         std::ofstream(path, std::ios::binary) << "{";
         std::filesystem::resize_file(path, limit + 1);
       }},
  };
  return cases;
}

// Puts `bad` at `path`, whatever was there before.
inline void placeUnreadable(const UnreadableFile& bad, const std::string& path, std::size_t limit) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove_all(path);
  bad.place(path, limit);
}
