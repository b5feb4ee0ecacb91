#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform {

// The progress of one request, as returned to the system. Its counts may be
// read and set from any thread (atomics, no lock). Cancellation is not modelled:
// nothing in the system watches for it.
class Progress {
 public:
  explicit Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}

  static std::shared_ptr<Progress> withTotalUnitCount(std::int64_t totalUnitCount) {
    return std::make_shared<Progress>(totalUnitCount);
  }

  std::int64_t totalUnitCount() const { return total_.load(std::memory_order_acquire); }
  std::int64_t completedUnitCount() const { return completed_.load(std::memory_order_acquire); }
  void setCompletedUnitCount(std::int64_t count) { completed_.store(count, std::memory_order_release); }
  bool isFinished() const { return completedUnitCount() >= totalUnitCount(); }

 private:
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
};

}  // namespace platform
