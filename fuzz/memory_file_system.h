#pragma once

#include <map>
#include <memory>
#include <string>

#include "forwarding_file_system.h"

// The files a fuzz target reads and writes, kept in memory so that each run
// costs no system call: folders always exist, locks are always free (one
// thread), and an atomic write replaces the file on commit. Installed as the
// standard file system for the life of the object; any call not overridden
// here goes to the real file system.
class MemoryFileSystem : public ForwardingFileSystem {
 public:
  void put(const std::string& path, std::string bytes) { files_[path] = std::move(bytes); }
  const std::string* find(const std::string& path) const {
    const auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
  }

  bool fileExists(const std::string& path) override { return files_.contains(path); }
  bool directoryExists(const std::string&) override { return true; }
  platform::Status createDirectories(const std::string&, std::uint32_t) override { return platform::ok(); }
  platform::Status setPosixPermissions(const std::string&, std::uint32_t) override { return platform::ok(); }
  platform::Result<std::vector<std::string>> contentsOfDirectory(const std::string&) override {
    return std::vector<std::string>();
  }
  platform::Result<std::string> readFile(const std::string& path, std::size_t maxBytes) override {
    if (const std::string* bytes = find(path)) {
      if (bytes->size() > maxBytes)
        return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFileReadTooLarge));
      return *bytes;
    }
    return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFileReadNoSuchFile));
  }
  platform::Status removeItem(const std::string& path) override {
    files_.erase(path);
    return platform::ok();
  }
  platform::Result<std::unique_ptr<platform::FileLock>> lockFile(const std::string&,
                                                                 std::chrono::milliseconds) override {
    return std::make_unique<platform::FileLock>();
  }
  platform::Result<std::unique_ptr<platform::AtomicFileWriter>> beginAtomicWrite(const std::string& path,
                                                                                 std::uint32_t) override {
    return std::make_unique<Writer>(*this, path);
  }

 private:
  class Writer : public platform::AtomicFileWriter {
   public:
    Writer(MemoryFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    platform::Status append(std::string_view bytes) override {
      bytes_.append(bytes);
      return platform::ok();
    }
    platform::Status commit() override {
      fs_.put(path_, std::move(bytes_));
      return platform::ok();
    }

   private:
    MemoryFileSystem& fs_;
    std::string path_;
    std::string bytes_;
  };

  std::map<std::string, std::string> files_;
};
