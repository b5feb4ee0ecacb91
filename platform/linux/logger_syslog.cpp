#include <syslog.h>

#include <mutex>

#include "platform/logger.h"

namespace platform {

namespace {
std::mutex gSinkMutex;  // guards gSink
std::function<void(const Logger::Record&)> gSink;
}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::error(std::string_view message) const {
  {
    std::lock_guard lock(gSinkMutex);
    if (gSink) {
      gSink(Record{subsystem_, category_, "error", std::string(message)});
      return;
    }
  }
  ::syslog(LOG_USER | LOG_ERR, "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
           static_cast<int>(message.size()), message.data());
}

void Logger::setCaptureSink(std::function<void(const Record&)> sink) {
  std::lock_guard lock(gSinkMutex);
  gSink = std::move(sink);
}

}  // namespace platform
