// fileproviderd's control socket through a real daemon and a real mount:
// fileproviderctl status and pin as a user runs them, one daemon per user,
// and nothing left behind when it stops.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <optional>

#include "fileproviderctl_run.h"
#include "mount_fixture.h"

namespace {

using daemon_test::MountFixture;
using extension_test::runCtl;

// The one transfer fileproviderd's status lists, as read from it now; none
// when status does not answer or lists no transfer or more than one.
struct TransferSeen {
  std::string direction;
  std::int64_t bytesDone = 0;
  std::int64_t bytesTotal = 0;
};
std::optional<TransferSeen> theTransfer(const MountFixture& drive, std::string& statusText) {
  const auto run = runCtl({"status"}, std::nullopt, drive.environment());
  simdjson::dom::parser parser;
  simdjson::dom::element status;
  if (run.status != 0 || parser.parse(simdjson::padded_string(run.out)).get(status)) return std::nullopt;
  statusText = run.out;
  simdjson::dom::array transfers;
  if (status["domains"].at(0)["transfers"].get(transfers) || transfers.size() != 1) return std::nullopt;
  std::string_view direction;
  TransferSeen seen;
  if (transfers.at(0)["direction"].get(direction) || transfers.at(0)["bytesDone"].get(seen.bytesDone) ||
      transfers.at(0)["bytesTotal"].get(seen.bytesTotal))
    return std::nullopt;
  seen.direction = direction;
  return seen;
}

class FileproviderdControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture gives the daemon and fileproviderctl this runtime folder.
    socket_ = drive_.home() + "/run/kestro-fileproviderd.sock";
  }

  // fileproviderctl run as the fixture runs its tools: on this test's daemon.
  extension_test::CtlRun ctl(std::vector<std::string> args) const {
    return runCtl(std::move(args), std::nullopt, drive_.environment());
  }

  MountFixture drive_;
  std::string socket_;
};

TEST_F(FileproviderdControlTest, StatusNamesTheMountedDomainWhileTheDaemonRuns) {
  drive_.writeServiceFile("Kestro/Docs/a.txt", "hola");
  drive_.startDaemon();

  const auto run = ctl({"status"});
  ASSERT_EQ(run.status, 0) << run.err << drive_.daemonLog();
  simdjson::dom::parser parser;
  simdjson::dom::element status;
  ASSERT_FALSE(parser.parse(simdjson::padded_string(run.out)).get(status)) << run.out;
  simdjson::dom::array domains;
  ASSERT_FALSE(status["domains"].get(domains)) << run.out;
  ASSERT_EQ(domains.size(), 1u) << run.out;
  EXPECT_EQ(std::string_view(domains.at(0)["identifier"]), drive_.domain());
  EXPECT_EQ(std::string_view(domains.at(0)["mountPoint"]), drive_.mountPoint());
  EXPECT_EQ(std::string_view(domains.at(0)["state"]), "mounted");

  // Stopped, the daemon takes its socket with it, and status says nobody runs.
  EXPECT_EQ(drive_.stopDaemon(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
  const auto after = ctl({"status"});
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("fileproviderd is not running"), std::string::npos) << after.err;
}

// A download in flight shows in status with the bytes received so far: the
// service sends a quarter of the file, then goes silent.
TEST_F(FileproviderdControlTest, StatusCountsTheBytesOfADownloadInFlight) {
  const std::string contents(64 * 1024, 'k');
  drive_.writeServiceFile("Kestro/Docs/grande.bin", contents);
  drive_.startDaemon();
  devservice_control::Fault partial;
  partial.path = "/download/*";
  partial.status = 200;
  partial.body = contents;
  partial.sendBytes = 16 * 1024;
  partial.then = "stall";
  partial.stallMs = 3000;
  ASSERT_EQ(drive_.control().setFault(partial), 200);

  auto reader =
      std::async(std::launch::async, [&] { return daemon_test::readFile(drive_.path("Kestro/Docs/grande.bin")); });
  std::string seen;
  const bool counted = daemon_test::eventually(
      [&] {
        const auto transfer = theTransfer(drive_, seen);
        return transfer && transfer->direction == "download" && transfer->bytesDone == 16 * 1024 &&
               transfer->bytesTotal == 64 * 1024;
      },
      std::chrono::seconds(3));
  EXPECT_TRUE(counted) << seen << drive_.daemonLog();
  reader.wait();
}

// An upload in flight shows in status with the bytes sent so far: the service
// waits before it reads the body, so the sending stops once the connection's
// buffers are full, well short of the whole file.
TEST_F(FileproviderdControlTest, StatusCountsTheBytesOfAnUploadInFlight) {
  constexpr std::int64_t kSize = 32 << 20;
  drive_.startDaemon({"--write-back-delay", "0"});
  const std::string file = drive_.path("Kestro/Mis archivos/grande.bin");
  ASSERT_EQ(
      daemon_test::run("ls " + daemon_test::shellQuoted(drive_.path("Kestro/Mis archivos")) + " >/dev/null").status, 0);
  devservice_control::Fault slow;
  slow.path = "/api/desktop-drive/file";
  slow.delayMs = 4000;
  slow.count = 1;
  ASSERT_EQ(drive_.control().setFault(slow), 200);
  ASSERT_EQ(
      daemon_test::run("head -c " + std::to_string(kSize) + " /dev/zero > " + daemon_test::shellQuoted(file)).status,
      0);

  std::string seen;
  const bool counted = daemon_test::eventually(
      [&] {
        const auto transfer = theTransfer(drive_, seen);
        return transfer && transfer->direction == "upload" && transfer->bytesDone > 0 && transfer->bytesDone < kSize &&
               transfer->bytesTotal == kSize;
      },
      std::chrono::seconds(3));
  EXPECT_TRUE(counted) << seen << drive_.daemonLog();
  EXPECT_TRUE(drive_.uploadsDone()) << drive_.daemonLog();
  EXPECT_EQ(std::filesystem::file_size(drive_.serviceRoot() + "/Kestro/Mis archivos/grande.bin"),
            static_cast<std::uintmax_t>(kSize));
}

TEST_F(FileproviderdControlTest, PinAnswersForPathsInAMountAndRefusesOthers) {
  drive_.writeServiceFile("Kestro/Docs/a.txt", "hola");
  drive_.startDaemon();
  ASSERT_EQ(daemon_test::readFile(drive_.path("Kestro/Docs/a.txt")), "hola");

  const auto pinned = ctl({"pin", drive_.path("Kestro/Docs/a.txt")});
  EXPECT_EQ(pinned.status, 0) << pinned.err << drive_.daemonLog();
  EXPECT_EQ(pinned.out, "{\"ok\":true}\n");
  const auto unpinned = ctl({"unpin", drive_.path("Kestro/Docs/a.txt")});
  EXPECT_EQ(unpinned.status, 0) << unpinned.err;

  const auto outside = ctl({"pin", drive_.home() + "/elsewhere.txt"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("in no mounted domain"), std::string::npos) << outside.err;
}

TEST_F(FileproviderdControlTest, ASecondDaemonOfTheSameUserStopsBeforeMounting) {
  drive_.startDaemon();
  const auto second =
      daemon_test::run(drive_.withEnvironment(daemon_test::shellQuoted(KESTRO_FILEPROVIDERD_PATH) + " 2>&1"));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.out.find("another server answers"), std::string::npos) << second.out;
  // The first one still answers and still serves its mount.
  EXPECT_EQ(ctl({"status"}).status, 0);
  EXPECT_TRUE(daemon_test::isMountPoint(drive_.mountPoint()));
}

}  // namespace
