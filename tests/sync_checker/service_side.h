#pragma once

// The development service of a checker run, as the other client sees it:
// started with its control interface, stopped and started again on the same
// port (an outage), and its folder written directly, as another computer's
// client would change files. Not thread-safe; one owner.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "devservice_control.h"
#include "devservice_process.h"
#include "mount_fixture.h"

namespace sync_checker {

class ServiceSide {
 public:
  explicit ServiceSide(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
    process_.emplace(root_, std::vector<std::string>{"--control"});
    baseUrl_ = process_->baseUrl();
    port_ = process_->port();
  }

  const std::string& baseUrl() const { return baseUrl_; }
  bool up() const { return process_.has_value(); }

  void stop() { process_.reset(); }

  // Starts the service again on its port; false when it would not start
  // within ten seconds (the port still taken).
  bool start() {
    if (process_) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        process_.emplace(root_,
                         std::vector<std::string>{"--control", "--listen", "127.0.0.1:" + std::to_string(port_)});
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    return false;
  }

  // The control interface; only while up() (a call to a stopped service fails the test).
  devservice_control::DevserviceControl control() const { return devservice_control::DevserviceControl(baseUrl_); }

  // The folder on disk behind the drive path `drivePath`.
  std::string folder(const std::string& drivePath) const { return root_ + "/" + drivePath; }

  // The bytes of a file, nullopt when it is not there (or not a file).
  std::optional<std::string> read(const std::string& drivePath) const {
    const std::string file = folder(drivePath);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return daemon_test::readFile(file);
  }

  bool exists(const std::string& drivePath) const {
    std::error_code ec;
    return std::filesystem::exists(folder(drivePath), ec);
  }

  // Replaces a file whole, as a client's upload would: written beside the
  // service's own bookkeeping, where no listing looks, then renamed into place.
  bool write(const std::string& drivePath, const std::string& bytes) const {
    const std::filesystem::path target = folder(drivePath);
    const std::string staging = root_ + "/.devservice/checker-staging";
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    std::filesystem::create_directories(root_ + "/.devservice", ec);
    {
      std::ofstream out(staging, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out.flush()) return false;
    }
    std::filesystem::rename(staging, target, ec);
    return !ec;
  }

  bool remove(const std::string& drivePath) const {
    std::error_code ec;
    return std::filesystem::remove_all(folder(drivePath), ec) > 0 && !ec;
  }

  bool rename(const std::string& from, const std::string& to) const {
    std::error_code ec;
    if (!std::filesystem::exists(folder(from), ec)) return false;
    std::filesystem::create_directories(std::filesystem::path(folder(to)).parent_path(), ec);
    std::filesystem::rename(folder(from), folder(to), ec);
    return !ec;
  }

 private:
  std::string root_;
  std::optional<DevserviceProcess> process_;
  std::string baseUrl_;
  int port_ = 0;
};

}  // namespace sync_checker
