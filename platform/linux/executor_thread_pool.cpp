#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/executor.h"
#include "platform/logger.h"

namespace platform {

namespace {

// A fixed pool of worker threads draining one queue. Lives for the whole
// process: the threads are detached and the pool is never destroyed, so a task
// still running at exit is not joined.
class ThreadPoolExecutor final : public Executor {
 public:
  explicit ThreadPoolExecutor(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { run(); }).detach();
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      runGuarded(task);
    }
  }

  // The one place an exception escaping a task would end the process: log it
  // and keep the worker serving.
  static void runGuarded(const std::function<void()>& task) noexcept {
    try {
      task();
    } catch (const std::exception& error) {
      logEscaped(error.what());
    } catch (...) {
      logEscaped("an exception that is not a std::exception");
    }
  }

  static void logEscaped(const char* what) noexcept {
    try {
      static const Logger& log = *new Logger("platform", "executor");
      log.error(std::string("A task threw, which tasks must not do; the rest of it did not run: ") + what);
    } catch (...) {
      // Out of memory while logging: the worker still goes on.
    }
  }

  std::mutex mutex_;  // guards queue_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

Executor& Executor::shared() {
  // Tasks may block on files and on the snapshot store; network waits never
  // hold a worker, so a small pool serves many requests.
  static Executor* instance = new ThreadPoolExecutor(8);
  return *instance;
}

}  // namespace platform
