#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The unified-logging stand-in: messages go to syslog, tagged with the
// subsystem and category. Thread-safe.
class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  void error(std::string_view message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // One line as it reached the log, for tests.
  struct Record {
    std::string subsystem;
    std::string category;
    std::string level;
    std::string message;
  };
  // Installs a process-wide sink that receives every record in place of syslog;
  // an empty function restores syslog. For tests.
  static void setCaptureSink(std::function<void(const Record&)> sink);

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace platform
