#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/url_session.h"

namespace file_provider {

// The transfers an object's requests have under way, so that invalidating
// the object stops them: each cancelled transfer ends its request with
// NSURLErrorCancelled. Thread-safe.
class TransferSet {
 public:
  // Follows `task` until it completes (null: nothing to follow). After
  // cancelAll, `task` is cancelled at once.
  void add(const std::shared_ptr<platform::UrlSessionTask>& task);
  // Cancels every transfer followed, and every one added from now on.
  void cancelAll();

 private:
  std::mutex mutex_;  // guards both below
  bool cancelled_ = false;
  // Weak: a completed transfer's handle is released by the session.
  std::vector<std::weak_ptr<platform::UrlSessionTask>> tasks_;
};

}  // namespace file_provider
