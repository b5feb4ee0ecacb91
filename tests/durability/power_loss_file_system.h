#pragma once

// A file system that forgets, on a simulated power loss, everything a real
// disk may forget: bytes written since the file's last sync, and files
// created, renamed or removed in a folder since that folder's last sync (a
// rename undone brings back the file it replaced). Files it did not create
// count as on the disk. It can also simulate the process dying at the N-th
// change it is asked for: that change and every later one fail, as if the
// process were gone. Everything else is forwarded to the real file system.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forwarding_file_system.h"

class PowerLossFileSystem : public ForwardingFileSystem {
 public:
  // Dies at the change numbered `step` (0 is the first); absent: never.
  explicit PowerLossFileSystem(std::optional<int> step) : stepsLeft_(step) {}

  bool died() const {
    std::lock_guard lock(mutex_);
    return died_;
  }

  // Puts the folders and files back as the disk would hold them after the
  // power failed now.
  void losePower() {
    std::lock_guard lock(mutex_);
    namespace fs = std::filesystem;
    for (auto op = journal_.rbegin(); op != journal_.rend(); ++op) {
      std::error_code ec;
      switch (op->kind) {
        case Op::create:
          fs::remove(op->path, ec);
          break;
        case Op::rename:
          fs::rename(op->path, op->from, ec);
          for (auto& file : files_)
            if (file->path == op->path) file->path = op->from;
          if (op->previous) write(op->path, *op->previous);
          break;
        case Op::remove:
          if (op->previous) write(op->path, *op->previous);
          break;
      }
    }
    journal_.clear();
    for (const auto& file : files_) {
      std::error_code ec;
      if (fs::exists(file->path, ec) && fs::file_size(file->path, ec) > file->synced)
        fs::resize_file(file->path, file->synced, ec);
    }
  }

  platform::Status createDirectories(const std::string& path, std::uint32_t mode) override {
    KESTRO_CHECK(step());
    return real_.createDirectories(path, mode);
  }
  platform::Status setPosixPermissions(const std::string& path, std::uint32_t mode) override {
    KESTRO_CHECK(step());
    return real_.setPosixPermissions(path, mode);
  }
  platform::Status removeItem(const std::string& path) override {
    KESTRO_CHECK(step());
    std::optional<std::string> previous = contentsOf(path);
    KESTRO_CHECK(real_.removeItem(path));
    std::lock_guard lock(mutex_);
    journal_.push_back({Op::remove, folderOf(path), path, {}, std::move(previous)});
    return platform::ok();
  }
  platform::Result<std::unique_ptr<platform::WritableFile>> createFile(const std::string& path,
                                                                       std::uint32_t mode) override {
    KESTRO_CHECK(step());
    auto real = KESTRO_TRY(real_.createFile(path, mode));
    std::lock_guard lock(mutex_);
    journal_.push_back({Op::create, folderOf(path), path, {}, std::nullopt});
    auto tracked = std::make_shared<Tracked>(Tracked{path, 0});
    files_.push_back(tracked);
    return std::unique_ptr<platform::WritableFile>(new File(*this, std::move(real), std::move(tracked)));
  }
  platform::Status replaceItem(const std::string& from, const std::string& to) override {
    KESTRO_CHECK(step());
    std::optional<std::string> previous = contentsOf(to);
    KESTRO_CHECK(real_.replaceItem(from, to));
    std::lock_guard lock(mutex_);
    journal_.push_back({Op::rename, folderOf(to), to, from, std::move(previous)});
    for (auto& file : files_)
      if (file->path == from) file->path = to;
    return platform::ok();
  }
  platform::Status syncDirectory(const std::string& path) override {
    KESTRO_CHECK(step());
    KESTRO_CHECK(real_.syncDirectory(path));
    std::lock_guard lock(mutex_);
    std::erase_if(journal_, [&](const Op& op) { return op.folder == path; });
    return platform::ok();
  }
  // The writer's steps through this file system, so that each is seen.
  platform::Result<std::unique_ptr<platform::AtomicFileWriter>> beginAtomicWrite(const std::string& path,
                                                                                 std::uint32_t mode) override {
    return platform::FileSystem::beginAtomicWrite(path, mode);
  }

 private:
  struct Tracked {
    std::string path;
    std::uintmax_t synced;
  };
  struct Op {
    enum Kind { create, rename, remove } kind;
    std::string folder;
    std::string path;                     // created, removed, or renamed to
    std::string from;                     // renamed from
    std::optional<std::string> previous;  // what the path held before
  };

  class File final : public platform::WritableFile {
   public:
    File(PowerLossFileSystem& owner, std::unique_ptr<platform::WritableFile> real, std::shared_ptr<Tracked> tracked)
        : owner_(owner), real_(std::move(real)), tracked_(std::move(tracked)) {}
    platform::Status append(std::string_view bytes) override {
      KESTRO_CHECK(owner_.step());
      KESTRO_CHECK(real_->append(bytes));
      written_ += bytes.size();
      return platform::ok();
    }
    platform::Status sync() override {
      KESTRO_CHECK(owner_.step());
      KESTRO_CHECK(real_->sync());
      std::lock_guard lock(owner_.mutex_);
      tracked_->synced = written_;
      return platform::ok();
    }
    platform::Status close() override {
      KESTRO_CHECK(owner_.step());
      return real_->close();
    }

   private:
    PowerLossFileSystem& owner_;
    std::unique_ptr<platform::WritableFile> real_;
    std::shared_ptr<Tracked> tracked_;
    std::uintmax_t written_ = 0;
  };

  platform::Status step() {
    std::lock_guard lock(mutex_);
    if (!died_ && stepsLeft_ && (*stepsLeft_)-- == 0) died_ = true;
    if (died_) return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFileWriteUnknown, "power lost"));
    return platform::ok();
  }

  static std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
  static std::optional<std::string> contentsOf(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  mutable std::mutex mutex_;  // guards everything below
  std::optional<int> stepsLeft_;
  bool died_ = false;
  std::vector<std::shared_ptr<Tracked>> files_;
  std::vector<Op> journal_;
};
