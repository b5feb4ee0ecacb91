#pragma once

// A real file system (FUSE, in memory, one flat folder) whose reads and
// writes of file contents wait while its gate is closed: the slow disk of a
// test, with the test deciding when the disk answers.
//
//   GatedFileSystem disk(home + "/gated");   // mounted until destroyed
//   disk.close();                            // reads and writes now wait
//   disk.waitForBlocked(std::chrono::seconds(5));
//   disk.open();                             // they go on
//
// Needs /dev/fuse and the right to mount (root); available() says so.

#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

class GatedFileSystem {
 public:
  static bool available() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && ::geteuid() == 0; }

  explicit GatedFileSystem(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {
    std::filesystem::create_directories(mountPoint_);
    static const fuse_operations operations = makeOperations();
    char program[] = "gated";
    char* argv[] = {program, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &operations, sizeof operations, this);
    fuse_opt_free_args(&args);  // fuse_new copied what it added to them
    if (!fuse_ || fuse_mount(fuse_, mountPoint_.c_str()) != 0) throw std::runtime_error("cannot mount " + mountPoint_);
    thread_ = std::thread([this] { fuse_loop(fuse_); });
  }
  ~GatedFileSystem() {
    open();
    fuse_exit(fuse_);
    // The loop thread is blocked reading the FUSE device; libfuse's unmount
    // would close the device under that read. Ending the mount first ends
    // the read (the kernel aborts the connection once the last user of the
    // mount is gone: a transfer's file may still be closing, hence detach),
    // then libfuse finds the mount gone and only closes the device.
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    thread_.join();
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
  }
  GatedFileSystem(const GatedFileSystem&) = delete;
  GatedFileSystem& operator=(const GatedFileSystem&) = delete;

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  // Whether a read or write came to the closed gate within `limit`.
  bool waitForBlocked(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return blocked_ > 0; });
  }

 private:
  static GatedFileSystem& self() { return *static_cast<GatedFileSystem*>(fuse_get_context()->private_data); }

  void passGate() {
    std::unique_lock lock(mutex_);
    if (!closed_) return;
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !closed_; });
    --blocked_;
  }

  static fuse_operations makeOperations() {
    fuse_operations ops{};
    ops.getattr = [](const char* path, struct stat* st, fuse_file_info*) -> int {
      std::memset(st, 0, sizeof *st);
      if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
      }
      auto& fs = self();
      std::lock_guard lock(fs.mutex_);
      auto it = fs.files_.find(path);
      if (it == fs.files_.end()) return -ENOENT;
      st->st_mode = S_IFREG | 0600;
      st->st_nlink = 1;
      st->st_size = static_cast<off_t>(it->second.bytes.size());
      st->st_mtime = it->second.modified;
      return 0;
    };
    ops.readdir = [](const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                     fuse_readdir_flags) -> int {
      fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
      fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
      auto& fs = self();
      std::lock_guard lock(fs.mutex_);
      for (const auto& [name, file] : fs.files_)
        fill(buffer, name.c_str() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
      return 0;
    };
    ops.create = [](const char* path, mode_t, fuse_file_info*) -> int {
      auto& fs = self();
      std::lock_guard lock(fs.mutex_);
      if (fs.files_.contains(path)) return -EEXIST;
      fs.files_[path].modified = std::time(nullptr);
      return 0;
    };
    ops.open = [](const char* path, fuse_file_info* info) -> int {
      auto& fs = self();
      std::lock_guard lock(fs.mutex_);
      info->direct_io = 1;  // every read and write reaches the gate
      return fs.files_.contains(path) ? 0 : -ENOENT;
    };
    ops.read = [](const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) -> int {
      auto& fs = self();
      fs.passGate();
      std::lock_guard lock(fs.mutex_);
      auto it = fs.files_.find(path);
      if (it == fs.files_.end()) return -ENOENT;
      const std::string& bytes = it->second.bytes;
      if (offset >= static_cast<off_t>(bytes.size())) return 0;
      const size_t n = std::min(size, bytes.size() - static_cast<size_t>(offset));
      std::memcpy(buffer, bytes.data() + offset, n);
      return static_cast<int>(n);
    };
    ops.write = [](const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) -> int {
      auto& fs = self();
      fs.passGate();
      std::lock_guard lock(fs.mutex_);
      auto it = fs.files_.find(path);
      if (it == fs.files_.end()) return -ENOENT;
      std::string& bytes = it->second.bytes;
      if (bytes.size() < static_cast<size_t>(offset) + size) bytes.resize(static_cast<size_t>(offset) + size);
      std::memcpy(bytes.data() + offset, data, size);
      it->second.modified = std::time(nullptr);
      return static_cast<int>(size);
    };
    ops.truncate = [](const char* path, off_t size, fuse_file_info*) -> int {
      auto& fs = self();
      std::lock_guard lock(fs.mutex_);
      auto it = fs.files_.find(path);
      if (it == fs.files_.end()) return -ENOENT;
      it->second.bytes.resize(static_cast<size_t>(size));
      return 0;
    };
    ops.unlink = [](const char* path) -> int {
      auto& fs = self();
      std::lock_guard lock(fs.mutex_);
      return fs.files_.erase(path) ? 0 : -ENOENT;
    };
    ops.utimens = [](const char*, const timespec*, fuse_file_info*) -> int { return 0; };
    ops.chmod = [](const char*, mode_t, fuse_file_info*) -> int { return 0; };
    return ops;
  }

  struct File {
    std::string bytes;
    std::time_t modified = 0;
  };

  std::string mountPoint_;
  fuse* fuse_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::map<std::string, File> files_;  // by path ("/name")
  bool closed_ = false;
  int blocked_ = 0;
};
