/*
 * Holds weak references to tasks so that one call cancels those still alive, and a task added
 * after that call is cancelled on arrival.
 */
#include "file_provider/transfer_set.h"

#include <algorithm>

namespace file_provider {

void TransferSet::add(const std::shared_ptr<platform::UrlSessionTask>& task) {
  if (!task) return;
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      std::erase_if(tasks_, [](const auto& weak) { return weak.expired(); });
      tasks_.push_back(task);
      return;
    }
  }
  // Runs outside the lock, as in cancelAll, so a cancellation that re-enters the set cannot
  // deadlock.
  task->cancel();
}

void TransferSet::cancelAll() {
  std::vector<std::weak_ptr<platform::UrlSessionTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    tasks.swap(tasks_);
  }
  for (const auto& weak : tasks)
    if (auto task = weak.lock()) task->cancel();
}

}  // namespace file_provider
