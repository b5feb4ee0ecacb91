#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "service_fixture.h"

namespace drive_api_test {
namespace {

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

class DriveApiConcurrencyTest : public ServiceTest {};

// Many calls at once from several threads: each completes exactly once, and
// waiting transfers hold no thread of their own.
TEST_F(DriveApiConcurrencyTest, FiveHundredListsCompleteOnceEachOnAFewThreads) {
  constexpr int kCalls = 500;
  std::vector<std::atomic<int>> completions(kCalls);
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  std::atomic<int> maxThreads{0};
  std::mutex mutex;
  std::condition_variable allDone;

  auto start = [&](int first, int step) {
    for (int i = first; i < kCalls; i += step) {
      api_.list("Kestro", [&, i](platform::Result<std::vector<drive_core::DriveEntry>> result) {
        if (!result || result->size() != 4) failures.fetch_add(1);
        // A second completion fails the test the moment it happens.
        if (completions[i].fetch_add(1) != 0) ADD_FAILURE() << "call " << i << " completed twice";
        int seen = maxThreads.load();
        const int now = threadCount();
        while (now > seen && !maxThreads.compare_exchange_weak(seen, now)) {
        }
        if (done.fetch_add(1) + 1 == kCalls) {
          std::lock_guard lock(mutex);
          allDone.notify_all();
        }
      });
    }
  };
  std::thread a(start, 0, 2);
  std::thread b(start, 1, 2);
  a.join();
  b.join();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(allDone.wait_for(lock, std::chrono::seconds(120), [&] { return done.load() == kCalls; }));
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(completions[i].load(), 1) << i;
  EXPECT_EQ(failures.load(), 0);
  // The main thread, the URL session's loop and the executor's fixed pool.
  EXPECT_LE(maxThreads.load(), 16);
  EXPECT_LE(threadCount(), 16);
}

}  // namespace
}  // namespace drive_api_test
