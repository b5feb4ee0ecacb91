/*
 * Runs four downloads and four uploads at the same time through one client, then compares each
 * resulting file with the bytes it was made from. The source files are all written before the
 * first transfer starts. Each completion fulfils a promise whose future the test waits on, and the
 * results are read from disk only after all eight have finished.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace drive_api_test {
namespace {

class FileTransferConcurrencyTest : public ServiceTest {};

// Downloads and uploads at once, each with its disk work on a thread of its
// own (bodies larger than the buffers between disk and network, so that
// transfers pause and resume): every file arrives whole.
TEST_F(FileTransferConcurrencyTest, DownloadsAndUploadsAtOnceArriveWhole) {
  constexpr int kFiles = 4;
  // 12 MiB plus 7 bytes, 12,582,919 in all. The odd tail keeps the size from being a multiple of a
  // power-of-two buffer, so a lost last partial chunk would show.
  const std::size_t size = (std::size_t{12} << 20) + 7;
  std::vector<std::future<bool>> transfers;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/c" + std::to_string(i) + ".bin";
    writeFile(onDisk(mine_ + name), std::string(size, static_cast<char>('a' + i)));
    writeFile(home_.path() + name, std::string(size, static_cast<char>('A' + i)));
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/c" + std::to_string(i) + ".bin";
    auto descriptor = file(mine_ + name);
    ASSERT_TRUE(descriptor);
    // The completion shares ownership of the promise, so the promise outlives this pass of the
    // loop.
    auto downloaded = std::make_shared<std::promise<bool>>();
    transfers.push_back(downloaded->get_future());
    api_.download(descriptor->url, descriptor->size, home_.path() + name + ".down",
                  [downloaded](platform::Status done) { downloaded->set_value(done.has_value()); });
    auto uploaded = std::make_shared<std::promise<bool>>();
    transfers.push_back(uploaded->get_future());
    api_.upload(
        mine_ + name + ".up", home_.path() + name, "application/octet-stream", std::nullopt,
        [uploaded](platform::Result<file_provider::DriveUploadResult> done) { uploaded->set_value(done.has_value()); });
  }
  for (auto& transfer : transfers) {
    // Waiting before get() turns a lost completion into a failure instead of a hang.
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_TRUE(transfer.get());
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "/c" + std::to_string(i) + ".bin";
    EXPECT_EQ(readFile(home_.path() + name + ".down"), std::string(size, static_cast<char>('a' + i))) << name;
    EXPECT_EQ(readFile(onDisk(mine_ + name + ".up")), std::string(size, static_cast<char>('A' + i))) << name;
  }
}

}  // namespace
}  // namespace drive_api_test
