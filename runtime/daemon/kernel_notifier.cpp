// Queues invalidations and sends them to the kernel from one thread, in the order posted. Posting
// appends under the mutex and wakes run(), which takes one message at a time and counts it once
// sent; flush() waits on that count. Senders and flushers share one condition variable, hence
// notify_all everywhere.
#define FUSE_USE_VERSION 35
#include "kernel_notifier.h"

#include <fuse_lowlevel.h>

#include <unordered_set>

namespace fpd {

KernelNotifier::~KernelNotifier() { stop(); }

void KernelNotifier::start(fuse_session* session) {
  session_ = session;
  thread_ = std::thread([this] { run(); });
}

// Messages still queued are dropped, since run() tests stopping_ before it takes the next one, and
// waiting flushes are released. A second call finds nothing to join.
void KernelNotifier::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void KernelNotifier::post(const StoreChanges& changes) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !session_) return;
    // A folder whose entries changed also loses the listing the kernel
    // cached for it (its page cache), once per batch.
    std::unordered_set<std::uint64_t> folders;
    for (const auto& [parent, name] : changes.entries) {
      queue_.push_back(Entry{parent, name});
      if (folders.insert(parent).second) queue_.push_back(Inode{parent});
    }
    for (const auto inode : changes.attributes) queue_.push_back(Inode{inode});
    // Must equal the number of messages pushed, or flush() would return early or hang. Two names
    // in folder 7 plus one attribute change give 2 + 1 + 1 = 4.
    posted_ += changes.entries.size() + folders.size() + changes.attributes.size();
  }
  changed_.notify_all();
}

void KernelNotifier::invalidateData(std::uint64_t inode) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !session_) return;
    queue_.push_back(Inode{inode});
    ++posted_;
  }
  changed_.notify_all();
}

void KernelNotifier::flush() {
  std::unique_lock lock(mutex_);
  // Fixed on entry, so messages posted during the wait do not prolong it.
  const std::uint64_t target = posted_;
  changed_.wait(lock, [&] { return stopping_ || sent_ >= target; });
}

void KernelNotifier::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    auto next = std::move(queue_.front());
    queue_.pop_front();
    // The call may block in the kernel; holding the mutex across it would also block threads that
    // post.
    lock.unlock();
    // ENOENT means the kernel does not know the entry or inode: nothing to drop.
    if (const auto* entry = std::get_if<Entry>(&next)) {
      (void)fuse_lowlevel_notify_inval_entry(session_, entry->parent, entry->name.data(), entry->name.size());
    } else {
      (void)fuse_lowlevel_notify_inval_inode(session_, std::get<Inode>(next).inode, 0, 0);
    }
    lock.lock();
    ++sent_;
    changed_.notify_all();
  }
}

}  // namespace fpd
