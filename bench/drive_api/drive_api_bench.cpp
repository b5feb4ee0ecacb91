// One DriveApi call per process, so that the whole process can be timed and
// its peak memory read against curl doing the same exchange:
//
//   drive_api_bench session BASE_URL            install the bench domain's session
//   drive_api_bench list DRIVE_PATH             list a folder, print the entry count
//   drive_api_bench download URL DESTINATION    fetch a download URL into a file
//   drive_api_bench upload FILE DRIVE_PATH      upload a file's contents
//
// The session lives under $HOME like the extension's; run.sh points HOME at a
// scratch folder.

#include <cstdio>
#include <future>
#include <limits>
#include <string>

#include "drive_core/drive_config_store.h"
#include "file_provider/drive_api.h"

namespace {

const platform::DomainIdentifier kDomain{"bench"};

template <typename T>
T await(const std::function<void(std::function<void(T)>)>& start) {
  std::promise<T> promise;
  auto future = promise.get_future();
  start([&promise](T value) { promise.set_value(std::move(value)); });
  return future.get();
}

int report(const platform::Error& error) {
  std::fprintf(stderr, "%s\n", error.description().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  file_provider::DriveApi api(kDomain);
  if (command == "session" && argc == 3) {
    drive_core::DriveSessionConfig config;
    config.baseUrl = argv[2];
    config.authHeaders = {{"authorization", "Bearer dev-token"}};
    auto written = drive_core::DriveConfigStore::write(config, kDomain);
    return written ? 0 : report(written.error());
  }
  if (command == "list" && argc == 3) {
    using Entries = platform::Result<std::vector<drive_core::DriveEntry>>;
    auto entries = await<Entries>([&](auto done) { api.list(argv[2], done); });
    if (!entries) return report(entries.error());
    std::printf("%zu entries\n", entries->size());
    return 0;
  }
  if (command == "download" && argc == 4) {
    auto done = await<platform::Status>(
        [&](auto completion) { api.download(argv[2], std::numeric_limits<std::int64_t>::max(), argv[3], completion); });
    return done ? 0 : report(done.error());
  }
  if (command == "upload" && argc == 4) {
    using Uploaded = platform::Result<file_provider::DriveUploadResult>;
    auto uploaded = await<Uploaded>(
        [&](auto done) { api.upload(argv[3], argv[2], "application/octet-stream", std::nullopt, done); });
    return uploaded ? 0 : report(uploaded.error());
  }
  std::fprintf(stderr, "usage: drive_api_bench session URL | list PATH | download URL DEST | upload FILE PATH\n");
  return 2;
}
