#pragma once

#include <functional>

namespace platform {

// Runs asynchronous tasks: each posted function runs once, on one of the
// executor's threads, with no ordering between functions. Thread-safe.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> task) = 0;

  // The process-wide executor (a fixed pool of worker threads).
  static Executor& shared();
};

}  // namespace platform
