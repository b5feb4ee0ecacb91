/*
 * Writes error messages to syslog, or hands them to a capture function while one is set. All
 * loggers share the one sink.
 */
#include <syslog.h>

#include <mutex>

#include "platform/logger.h"

namespace platform {

namespace {

// The capture sink. Never destroyed: threads still running at exit may log.
struct Sink {
  std::mutex mutex;  // guards function
  std::function<void(const Logger::Record&)> function;
};

Sink& sink() {
  static Sink& instance = *new Sink();
  return instance;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::error(std::string_view message) const {
  {
    Sink& captured = sink();
    std::lock_guard lock(captured.mutex);
    if (captured.function) {
      // Runs with the mutex held, so the function must not log or call setCaptureSink itself.
      captured.function(Record{subsystem_, category_, "error", std::string(message)});
      return;
    }
  }
  ::syslog(LOG_USER | LOG_ERR, "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(), static_cast<int>(message.size()),
           message.data());
}

void Logger::setCaptureSink(std::function<void(const Record&)> sink) {
  Sink& captured = platform::sink();
  std::lock_guard lock(captured.mutex);
  // An empty function ends capturing and sends later messages to syslog again.
  captured.function = std::move(sink);
}

}  // namespace platform
