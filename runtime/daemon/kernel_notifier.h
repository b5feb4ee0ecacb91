#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "item_store.h"

struct fuse_session;

namespace fpd {

// Tells the kernel what the sync engine learnt: entries to look up again
// (notify_inval_entry) and inodes whose attributes or data are stale
// (notify_inval_inode). The calls run on the notifier's own thread, never on
// one answering a request: the kernel may hold a lock that request's reply
// is needed to release. Thread-safe.
class KernelNotifier {
 public:
  KernelNotifier() = default;
  ~KernelNotifier();

  // Starts sending to `session`; stop() before the session is destroyed.
  void start(fuse_session* session);
  void stop();

  void post(const StoreChanges& changes);
  // Drops the kernel's cached data of one inode (its page cache).
  void invalidateData(std::uint64_t inode);
  // Blocks until everything posted so far was sent (for tests and ordering).
  void flush();

 private:
  struct Entry {
    std::uint64_t parent;
    std::string name;
  };
  struct Inode {
    std::uint64_t inode;
  };
  void run();

  std::mutex mutex_;  // guards queue_, stopping_, sent_, posted_
  std::condition_variable changed_;
  std::deque<std::variant<Entry, Inode>> queue_;
  std::uint64_t posted_ = 0;
  std::uint64_t sent_ = 0;
  bool stopping_ = false;
  fuse_session* session_ = nullptr;
  std::thread thread_;
};

}  // namespace fpd
