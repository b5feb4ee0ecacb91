#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/executor.h"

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
      task();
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
