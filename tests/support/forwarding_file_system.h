/*
 * Stands between the code under test and the file system that was standard before it, passing
 * arguments and results through unchanged. Construction saves that file system and then installs
 * this object; destruction withdraws it. A derived test class overrides one method and may still
 * reach the saved one through real_.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

// Forwards every call to the real file system; a test overrides the one call
// whose fault or timing it needs to see. Installed as the standard file system
// for the life of the object.
class ForwardingFileSystem : public platform::FileSystem {
 public:
  // The initializer runs before the body, so real_ is bound to the earlier file system; asking
  // after the installation could yield this object and make each forward call itself.
  ForwardingFileSystem() : real_(platform::FileSystem::standard()) {
    platform::FileSystem::setStandardForTesting(this);
  }
  // Passes null, not real_, so lifetimes of two such objects should not overlap: the first one
  // destroyed would withdraw the other's installation too.
  ~ForwardingFileSystem() override { platform::FileSystem::setStandardForTesting(nullptr); }
  // A copy's destructor would withdraw the installation while the original was still in use.
  ForwardingFileSystem(const ForwardingFileSystem&) = delete;
  ForwardingFileSystem& operator=(const ForwardingFileSystem&) = delete;

  platform::Result<std::string> homeDirectory() override { return real_.homeDirectory(); }
  platform::Result<std::string> applicationSupportDirectory() override { return real_.applicationSupportDirectory(); }
  bool fileExists(const std::string& path) override { return real_.fileExists(path); }
  bool directoryExists(const std::string& path) override { return real_.directoryExists(path); }
  platform::Status createDirectories(const std::string& path, std::uint32_t mode) override {
    return real_.createDirectories(path, mode);
  }
  platform::Result<std::string> readFile(const std::string& path, std::size_t maxBytes) override {
    return real_.readFile(path, maxBytes);
  }
  platform::Status removeItem(const std::string& path) override { return real_.removeItem(path); }
  platform::Status moveItem(const std::string& from, const std::string& to) override {
    return real_.moveItem(from, to);
  }
  platform::Status setPosixPermissions(const std::string& path, std::uint32_t mode) override {
    return real_.setPosixPermissions(path, mode);
  }
  platform::Status removeDirectoryIfEmpty(const std::string& path) override {
    return real_.removeDirectoryIfEmpty(path);
  }
  platform::Result<std::vector<std::string>> contentsOfDirectory(const std::string& path) override {
    return real_.contentsOfDirectory(path);
  }
  // Ownership of the returned file goes to the caller; its later writes don't come back through
  // this object, so a test faulting them must return its own WritableFile.
  platform::Result<std::unique_ptr<platform::WritableFile>> createFile(const std::string& path,
                                                                       std::uint32_t mode) override {
    return real_.createFile(path, mode);
  }
  platform::Status replaceItem(const std::string& from, const std::string& to) override {
    return real_.replaceItem(from, to);
  }
  platform::Status syncDirectory(const std::string& path) override { return real_.syncDirectory(path); }
  platform::Result<std::unique_ptr<platform::FileLock>> lockFile(const std::string& path,
                                                                 std::chrono::milliseconds timeout) override {
    return real_.lockFile(path, timeout);
  }
  // Forwarded whole: the real writer's steps run on the real file system. A
  // test that must see each step calls FileSystem::beginAtomicWrite instead.
  platform::Result<std::unique_ptr<platform::AtomicFileWriter>> beginAtomicWrite(const std::string& path,
                                                                                 std::uint32_t mode) override {
    return real_.beginAtomicWrite(path, mode);
  }

 protected:
  // A reference, not owned: the earlier file system must outlive this object.
  platform::FileSystem& real_;
};
