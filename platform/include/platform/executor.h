#pragma once

#include <functional>

namespace platform {

// Runs asynchronous tasks: each posted function runs once, on one of the
// executor's threads, with no ordering between functions. Thread-safe.
//
// Tasks must not throw: a task reports its failures through its completion
// handler, as an error value. An exception that escapes a task anyway is
// caught by the executor and logged (subsystem "platform", category
// "executor"), and the thread goes on with the next task; whatever the task
// had still to do is lost, so that is a fault of the task, never a way to
// report an error.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> task) = 0;

  // The process-wide executor (a fixed pool of worker threads).
  static Executor& shared();
};

}  // namespace platform
