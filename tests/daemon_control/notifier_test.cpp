// Desktop notifications through a real D-Bus daemon (a private session bus)
// to a recording notification service, and the same calls with no bus at all.
#include "daemon/notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "child_process.h"
#include "platform/logger.h"
#include "temp_home.h"

namespace {

using runtime::daemon::Notifier;
using runtime::daemon::sessionBusAddress;
using namespace std::chrono_literals;

// Collects the log lines of the notifications category while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so the destructor has to remove it before the
    // members go.
    platform::Logger::setCaptureSink([this](const platform::Logger::Record& record) {
      // Other categories are dropped so that tests can count messages exactly.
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
  // A private bus: the daemon prints its address first.
  ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  // Waiting for the address also waits until the bus has been set up far enough to be named; the
  // recorder and the notifier both need it.
  const auto address = bus.readLine();
  ASSERT_TRUE(address) << "dbus-daemon did not start";
  // Declared after the bus, so it is destroyed first and its bus outlives it.
  ChildProcess recorder({KESTRO_NOTIFICATION_RECORDER_PATH}, {"DBUS_SESSION_BUS_ADDRESS=" + *address});
  // Without this wait the first notification could be sent before anyone owns the service's name.
  ASSERT_EQ(recorder.readLine(), std::optional<std::string>("ready"));

  // Installed before connecting, so a complaint logged during the connection would also fail the
  // final check.
  LogCapture log;
  auto notifier = Notifier::connect(sessionBusAddress(address->c_str(), nullptr));
  ASSERT_TRUE(notifier);
  EXPECT_TRUE(notifier->connected());
  notifier->notify("Work is read-only", "Signed out on the service: sign in again to sync");
  notifier->notify("Conflict", "notes \xc3\xa9t\xc3\xa9.txt: both kept");
  // The fields are application name, summary, body and timeout. The test passes only the middle
  // two, so the name and the -1, which leaves the display time to the service, come from the
  // notifier.
  EXPECT_EQ(recorder.readLine(),
            std::optional<std::string>("Kestro Desktop\tWork is read-only\tSigned out on the service: sign in again to "
                                       "sync\t-1"));
  EXPECT_EQ(recorder.readLine(), std::optional<std::string>("Kestro Desktop\tConflict\tnotes \xc3\xa9t\xc3\xa9.txt: "
                                                            "both kept\t-1"));
  EXPECT_TRUE(log.messages().empty());
}

TEST(Notifier, WithoutASessionBusWorksAndLogsOnceThatNotificationsAreOff) {
  // The two cases fail at different points: the first finds no address at all, the second has an
  // address but cannot connect to it. Both must look the same to the caller.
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
    // A new capture for each case, so the count below starts from zero.
    LogCapture log;
    // The runtime folder holds no "bus" socket.
    auto notifier = Notifier::connect(sessionBusAddress(c.address ? c.address->c_str() : nullptr, home.path().c_str()));
    // Even without a bus there is an object to call, so callers need no null check before
    // notify().
    ASSERT_TRUE(notifier);
    EXPECT_FALSE(notifier->connected());
    notifier->notify("Work is read-only", "nobody will see this");
    notifier->notify("again", "still nobody");
    const auto messages = log.messages();
    // One message covers the connection attempt and both notify() calls; logging on each call
    // would give more.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("notifications are off"), std::string::npos) << messages[0];
  }
}

TEST(Notifier, TheSessionBusIsTheAddressGivenElseTheRuntimeFoldersBusSocket) {
  TempHome home;
  const std::string withBus = home.path() + "/with bus";
  const std::string withoutBus = home.path() + "/without";
  std::filesystem::create_directories(withBus);
  std::filesystem::create_directories(withoutBus);
  // A regular file with the right name shows that existence is not enough: the entry must be a
  // socket.
  std::ofstream(withoutBus + "/bus") << "a file, not a socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un socketAddress{};
  socketAddress.sun_family = AF_UNIX;
  const std::string socketPath = withBus + "/bus";
  // Strictly less, so that the copy fits and the zero-filled array keeps a terminating byte after
  // it.
  ASSERT_LT(socketPath.size(), sizeof socketAddress.sun_path);
  socketPath.copy(socketAddress.sun_path, socketPath.size());
  // The socket is bound but never listens, so the address has to be found from the file itself and
  // not by a trial connection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress), 0);

  // D-Bus addresses percent-encode a space, so "with bus" is expected as "with%20bus". The home's
  // path goes into the expected text unchanged, which holds as long as it has no characters that
  // need encoding. The relative folder "run" must give nothing, as must a missing one.
  const struct {
    const char* name;
    const char* address;
    const char* runtimeDir;
    std::string expected;
  } cases[] = {
      {"the address wins", "unix:path=/elsewhere", withBus.c_str(), "unix:path=/elsewhere"},
      {"an empty address is none", "", withBus.c_str(), "unix:path=" + home.path() + "/with%20bus/bus"},
      {"no address", nullptr, withBus.c_str(), "unix:path=" + home.path() + "/with%20bus/bus"},
      {"a runtime folder with no socket", nullptr, withoutBus.c_str(), ""},
      {"a relative runtime folder", nullptr, "run", ""},
      {"neither", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionBusAddress(c.address, c.runtimeDir), c.expected) << c.name;
  ::close(fd);
}

}  // namespace
