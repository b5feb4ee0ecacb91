#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// One value that a completion handler hands to one waiting thread: the
// handler calls deliver() once, on any thread; wait() blocks, with no time
// limit, until it has and then gives the value. Held by a std::shared_ptr in
// both the handler and the waiter, so it outlives whichever is done last.
template <typename T>
class Handoff {
 public:
  void deliver(T value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
    }
    delivered_.notify_all();
  }

  T wait() {
    std::unique_lock lock(mutex_);
    delivered_.wait(lock, [this] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;  // guards value_
  std::condition_variable delivered_;
  std::optional<T> value_;
};

}  // namespace platform
