#pragma once

// A development service with its control interface on a fresh drive folder, a
// fresh home with a session for one domain, and blocking helpers around the
// asynchronous client calls.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "devservice_control.h"
#include "devservice_process.h"
#include "drive_core/drive_config_store.h"
#include "file_provider/drive_api.h"
#include "temp_home.h"
#include "temporary_folder.h"

namespace drive_api_test {

inline constexpr char kAuthName[] = "authorization";
inline constexpr char kAuthValue[] = "Bearer dev-token";

// Waits for an asynchronous call's one completion (30 s at most, so a lost
// completion fails the test instead of hanging it).
template <typename T>
T await(const std::function<void(std::function<void(T)>)>& start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no completion within 30 s";
    std::abort();
  }
  return future.get();
}

using devservice_control::DevserviceControl;
using devservice_control::Fault;
using devservice_control::LoggedRequest;

class ServiceTest : public ::testing::Test {
 protected:
  // One service for the whole suite: stopping one that holds idle keep-alive
  // connections takes seconds. Each test works in a folder of its own below
  // "Kestro/Mis archivos" and starts with an empty request log.
  static void SetUpTestSuite() {
    sharedRoot_ = newTemporaryFolder("kestro-drive");
    sharedService_ = std::make_unique<DevserviceProcess>(sharedRoot_, std::vector<std::string>{"--control"});
  }
  static void TearDownTestSuite() {
    sharedService_.reset();
    std::error_code ec;
    std::filesystem::remove_all(sharedRoot_, ec);
  }

  void SetUp() override {
    service_ = sharedService_.get();
    driveRoot_ = sharedRoot_;
    mine_ = std::string("Kestro/Mis archivos/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(onDisk(mine_));
    resetLog();
    writeSession(service_->baseUrl(), {{kAuthName, kAuthValue}});
  }

  void writeSession(const std::string& baseUrl, std::map<std::string, std::string> headers) {
    drive_core::DriveSessionConfig config;
    config.baseUrl = baseUrl;
    config.authHeaders = std::move(headers);
    ASSERT_TRUE(drive_core::DriveConfigStore::write(config, domain_));
  }

  // Sets a fault on `path` of the main service: a status with a body, or a dropped connection.
  void fault(const std::string& path, int status, const std::string& body, int count = 1) {
    ASSERT_EQ(control().setFault(Fault::answering(path, status, body, count)), 200);
  }
  void dropFault(const std::string& path) { ASSERT_EQ(control().setFault(Fault::dropping(path)), 200); }
  void resetLog() { ASSERT_EQ(control().reset(), 200); }

  std::vector<LoggedRequest> requests(const DevserviceProcess& service) {
    return DevserviceControl(service.baseUrl()).requests();
  }
  std::vector<LoggedRequest> requests() { return requests(*service_); }
  DevserviceControl control() const { return DevserviceControl(service_->baseUrl()); }

  // The drive's top folder as the service lays it out.
  std::string onDisk(const std::string& drivePath) const { return driveRoot_ + "/" + drivePath; }

  static void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  using Entries = platform::Result<std::vector<drive_core::DriveEntry>>;
  Entries list(const std::string& path) {
    return await<Entries>([&](auto done) { api_.list(path, done); });
  }
  platform::Result<drive_core::DriveFileDownload> file(const std::string& path) {
    return await<platform::Result<drive_core::DriveFileDownload>>([&](auto done) { api_.file(path, done); });
  }
  platform::Status createFolder(const std::string& path) {
    return await<platform::Status>([&](auto done) { api_.createFolder(path, done); });
  }
  platform::Status remove(const std::string& path, std::optional<std::string> expected = std::nullopt) {
    return await<platform::Status>([&](auto done) { api_.remove(path, expected, done); });
  }
  platform::Status move(const std::string& from, const std::string& to,
                        std::optional<std::string> expected = std::nullopt) {
    return await<platform::Status>([&](auto done) { api_.move(from, to, expected, done); });
  }
  platform::Result<file_provider::DriveUploadResult> upload(const std::string& path, const std::string& contents,
                                                            const std::string& mediaType,
                                                            std::optional<std::string> expected = std::nullopt) {
    return await<platform::Result<file_provider::DriveUploadResult>>(
        [&](auto done) { api_.upload(path, contents, mediaType, expected, done); });
  }
  // A download whose body may be as long as `maximumSize` (the descriptor's size).
  platform::Status download(const std::string& url, const std::string& to,
                            std::int64_t maximumSize = std::int64_t{1} << 40) {
    return await<platform::Status>([&](auto done) { api_.download(url, maximumSize, to, done); });
  }

  static inline std::string sharedRoot_;
  static inline std::unique_ptr<DevserviceProcess> sharedService_;

  TempHome home_;
  std::string driveRoot_;
  std::string mine_;
  DevserviceProcess* service_ = nullptr;
  platform::DomainIdentifier domain_{"test-domain"};
  file_provider::DriveApi api_{domain_};
};

}  // namespace drive_api_test
