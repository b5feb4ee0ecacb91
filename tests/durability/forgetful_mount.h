#pragma once

// forgetful_fs (see forgetful_fs.cpp) mounted for a test:
//
//   ForgetfulMount disk(backing, mountPoint);   // waits for the mount (10 s at most)
//   ... write under mountPoint, fsync some of it ...
//   disk.cutPower();   // unsynced changes dropped from `backing`; unmounted
//   disk.mount();      // the same folder again, as after a restart
//
// The destructor unmounts (keeping everything) if still mounted. Not
// thread-safe; one owner. Expects KESTRO_FORGETFUL_FS_PATH.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

class ForgetfulMount {
 public:
  // `capacity`: the most bytes the file system holds (0: its backing disk's).
  ForgetfulMount(std::string backing, std::string mountPoint, std::uint64_t capacity = 0)
      : backing_(std::move(backing)), mountPoint_(std::move(mountPoint)), capacity_(capacity) {
    std::filesystem::create_directories(backing_);
    std::filesystem::create_directories(mountPoint_);
    mount();
  }
  ~ForgetfulMount() { unmount(); }
  ForgetfulMount(const ForgetfulMount&) = delete;
  ForgetfulMount& operator=(const ForgetfulMount&) = delete;

  // Starts the file system (with --entries-durable when asked); true once
  // the mount is up.
  bool mount(bool entriesDurable = false) {
    if (process_ > 0) return true;
    const pid_t parent = ::getpid();
    process_ = ::fork();
    if (process_ < 0) return false;
    if (process_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      std::string durable = "--entries-durable", capacity = "--capacity=" + std::to_string(capacity_);
      std::vector<char*> argv{const_cast<char*>("forgetful_fs")};
      if (entriesDurable) argv.push_back(durable.data());
      if (capacity_) argv.push_back(capacity.data());
      argv.push_back(backing_.data());
      argv.push_back(mountPoint_.data());
      argv.push_back(nullptr);
      ::execv(KESTRO_FORGETFUL_FS_PATH, argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!mounted()) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(process_, nullptr, WNOHANG) == process_) {
        process_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The power fails: every later operation fails, and once unmounted the
  // backing folder holds only what was durable. Returns once it does: true,
  // or false when the file system did not end by itself (see unmount()).
  bool cutPower() {
    cut();
    return unmount();
  }

  // The first half of cutPower(): every operation fails from now on; the
  // backing folder is put back at unmount().
  void cut() {
    if (process_ <= 0) return;
    ::kill(process_, SIGUSR1);
    // The cut has happened once the file system refuses to answer.
    struct stat st {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::stat(mountPoint_.c_str(), &st) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Unmounts and waits for the file system's process to end: true once it
  // has. It ends once no file under the mount is open; after 10 s it is
  // killed instead (without putting the backing folder back) and this
  // answers false.
  bool unmount() {
    if (process_ <= 0) return true;
    const std::string command = "fusermount3 -uz '" + mountPoint_ + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) ::kill(process_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool ended = true;
    while (::waitpid(process_, &status, WNOHANG) != process_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(process_, SIGKILL);
        ::waitpid(process_, nullptr, 0);
        ended = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    process_ = -1;
    return ended && WIFEXITED(status);
  }

  bool mounted() const {
    struct stat here {
    }, parent{};
    return ::stat(mountPoint_.c_str(), &here) == 0 && ::stat((mountPoint_ + "/..").c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
  }

  const std::string& backing() const { return backing_; }
  const std::string& mountPoint() const { return mountPoint_; }

 private:
  std::string backing_;
  std::string mountPoint_;
  std::uint64_t capacity_ = 0;
  pid_t process_ = -1;
};
