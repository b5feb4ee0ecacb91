#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

// The progress of one request, as returned to the system. Its counts may be
// read and set from any thread, and so may it be cancelled: the system
// cancels a request it no longer wants (a transfer that stopped moving, a
// daemon going away), and the request's owner stops its work and completes
// it with an error.
class Progress {
 public:
  explicit Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}

  static std::shared_ptr<Progress> withTotalUnitCount(std::int64_t totalUnitCount) {
    return std::make_shared<Progress>(totalUnitCount);
  }

  std::int64_t totalUnitCount() const { return total_.load(std::memory_order_acquire); }
  // For work whose size is known only once it starts (the file an upload reads).
  void setTotalUnitCount(std::int64_t count) { total_.store(count, std::memory_order_release); }
  std::int64_t completedUnitCount() const { return completed_.load(std::memory_order_acquire); }
  void setCompletedUnitCount(std::int64_t count) { completed_.store(count, std::memory_order_release); }
  bool isFinished() const { return completedUnitCount() >= totalUnitCount(); }

  // Cancels the work: isCancelled() holds from now on, and the cancellation
  // handler, if one is set, runs once on this thread. Later calls do nothing.
  void cancel() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
      handler.swap(handler_);
    }
    if (handler) handler();
  }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // What stops the work under way (the transfer of the request's current
  // step). Replaces the handler set before, which then never runs; when the
  // progress is already cancelled, runs `handler` at once on this thread.
  // The handler must not call back into this progress's cancellation.
  void setCancellationHandler(std::function<void()> handler) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_.load(std::memory_order_acquire)) {
        handler_ = std::move(handler);
        return;
      }
    }
    if (handler) handler();
  }

  // Work done elsewhere (the bytes of a download) that stands for
  // `pendingUnitCount` of this progress's units until they are completed here.
  void addChild(std::shared_ptr<const Progress> child, std::int64_t pendingUnitCount) {
    std::lock_guard lock(mutex_);
    child_ = std::move(child);
    pending_ = pendingUnitCount;
  }

  // From 0 to 1: the completed units, plus the child's share of its pending
  // units while this progress is not finished.
  double fractionCompleted() const {
    const std::int64_t total = totalUnitCount();
    const std::int64_t completed = completedUnitCount();
    if (total <= 0) return completed > 0 ? 1.0 : 0.0;
    double done = static_cast<double>(completed);
    if (completed < total) {
      std::lock_guard lock(mutex_);
      if (child_) done += static_cast<double>(pending_) * child_->fractionCompleted();
    }
    return std::clamp(done / static_cast<double>(total), 0.0, 1.0);
  }

 private:
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
  std::atomic<bool> cancelled_{false};  // set under mutex_, read anywhere
  mutable std::mutex mutex_;            // guards child_, pending_ and handler_
  std::shared_ptr<const Progress> child_;
  std::int64_t pending_ = 0;
  std::function<void()> handler_;
};

}  // namespace platform
