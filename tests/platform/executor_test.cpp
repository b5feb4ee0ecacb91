// The shared executor: a task that breaks its contract by throwing is logged,
// and the pool goes on running the tasks that follow.
#include "platform/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/logger.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);

// Gathers the log records of the executor while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    platform::Logger::setCaptureSink([this](const platform::Logger::Record& record) {
      if (record.category != "executor") return;
      std::lock_guard lock(mutex_);
      records_.push_back(record);
      changed_.notify_all();
    });
  }
  ~CapturedLog() { platform::Logger::setCaptureSink({}); }

  // The records once `count` have come, or what came within the bound.
  std::vector<platform::Logger::Record> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return records_.size() >= count; });
    return records_;
  }

 private:
  std::mutex mutex_;  // guards records_
  std::condition_variable changed_;
  std::vector<platform::Logger::Record> records_;
};

TEST(ExecutorTest, ATaskThatThrowsIsLoggedAndThePoolKeepsRunning) {
  CapturedLog log;
  // More throwing tasks than the pool has threads: every worker meets one.
  constexpr int kThrowing = 32;
  for (int i = 0; i < kThrowing; ++i) {
    if (i % 2 == 0) {
      platform::Executor::shared().post([i] { throw std::runtime_error("task " + std::to_string(i) + " failed"); });
    } else {
      platform::Executor::shared().post([] { throw 42; });
    }
  }
  const auto records = log.waitFor(kThrowing);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThrowing));
  int named = 0;
  for (const auto& record : records) {
    EXPECT_EQ(record.subsystem, "platform");
    EXPECT_EQ(record.level, "error");
    EXPECT_NE(record.message.find("threw"), std::string::npos) << record.message;
    if (record.message.find(" failed") != std::string::npos) ++named;
  }
  EXPECT_EQ(named, kThrowing / 2) << "the exception's own text is logged";

  // Tasks posted afterwards still run, as many as the pool has threads and more.
  std::vector<std::future<void>> ran;
  for (int i = 0; i < 64; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    ran.push_back(done->get_future());
    platform::Executor::shared().post([done] { done->set_value(); });
  }
  for (auto& future : ran) ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
}

}  // namespace
