// Desktop notifications through a real D-Bus daemon (a private session bus)
// to a recording notification service, and the same calls with no bus at all.
#include "daemon/notifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "child_process.h"
#include "environment_guard.h"
#include "platform/logger.h"
#include "temp_home.h"

namespace {

using runtime::daemon::Notifier;
using namespace std::chrono_literals;

// Collects the log lines of the notifications category while alive.
class LogCapture {
 public:
  LogCapture() {
    platform::Logger::setCaptureSink([this](const platform::Logger::Record& record) {
      if (record.category != "notifications") return;
      std::lock_guard lock(mutex_);
      messages_.push_back(record.message);
    });
  }
  ~LogCapture() { platform::Logger::setCaptureSink({}); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST(Notifier, SendsNotifyToTheSessionBussNotificationService) {
  TempHome home;
  EnvironmentGuard env;
  // A private bus: the daemon prints its address first.
  ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const auto address = bus.readLine();
  ASSERT_TRUE(address) << "dbus-daemon did not start";
  env.set("DBUS_SESSION_BUS_ADDRESS", *address);
  ChildProcess recorder({KESTRO_NOTIFICATION_RECORDER_PATH});
  ASSERT_EQ(recorder.readLine(), std::optional<std::string>("ready"));

  LogCapture log;
  auto notifier = Notifier::connect();
  ASSERT_TRUE(notifier);
  EXPECT_TRUE(notifier->connected());
  notifier->notify("Work is read-only", "Signed out on the service: sign in again to sync");
  notifier->notify("Conflict", "notes \xc3\xa9t\xc3\xa9.txt: both kept");
  EXPECT_EQ(recorder.readLine(),
            std::optional<std::string>("Kestro Desktop\tWork is read-only\tSigned out on the service: sign in again to "
                                       "sync\t-1"));
  EXPECT_EQ(recorder.readLine(), std::optional<std::string>("Kestro Desktop\tConflict\tnotes \xc3\xa9t\xc3\xa9.txt: "
                                                            "both kept\t-1"));
  EXPECT_TRUE(log.messages().empty());
}

TEST(Notifier, WithoutASessionBusWorksAndLogsOnceThatNotificationsAreOff) {
  const struct {
    const char* name;
    std::optional<std::string> address;
  } cases[] = {
      {"no bus address, no bus socket", std::nullopt},
      {"a bus address nobody listens on", "unix:path=/nonexistent/kestro-bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    EnvironmentGuard env;
    env.set("DBUS_SESSION_BUS_ADDRESS", c.address);
    env.set("XDG_RUNTIME_DIR", home.path());  // holds no "bus" socket
    env.set("DISPLAY", std::nullopt);
    LogCapture log;
    auto notifier = Notifier::connect();
    ASSERT_TRUE(notifier);
    EXPECT_FALSE(notifier->connected());
    notifier->notify("Work is read-only", "nobody will see this");
    notifier->notify("again", "still nobody");
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("notifications are off"), std::string::npos) << messages[0];
  }
}

}  // namespace
