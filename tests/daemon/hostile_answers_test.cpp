// fileproviderd against a service that answers badly on purpose: bodies that
// drip, listings that never end, sizes that lie, descriptors that point
// elsewhere. Each answer comes from the development service's faults, so the
// daemon, its extension and the transport are all the real ones.
#include <chrono>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kFolder = "Kestro/Docs";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

devservice_control::Fault dripping(std::string path, std::string body, std::int64_t everyMs, int count) {
  auto fault = devservice_control::Fault::answering(std::move(path), 200, std::move(body), count);
  fault.dripMs = everyMs;
  return fault;
}

// A body dripped at 100 bytes a second keeps the transfer moving, so no idle
// timeout ends it; the fetch's deadline (the request timeout plus its size at
// the minimum rate, 2.5 s here) does, for the reader and for a second reader
// of the same file waiting behind it.
TEST(HostileAnswers, ADrippingDownloadEndsAtItsDeadlineForEveryReader) {
  MountFixture drive;
  const std::string text(1500, 'a');
  drive.writeServiceFile(kFolder + "/lento.bin", text);
  drive.startDaemon({"--request-timeout", "1", "--minimum-download-rate", "1K"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  ASSERT_EQ(drive.control().setFault(dripping("/download/*", text, 10, 2)), 200);

  const std::string file = shellQuoted(drive.path(kFolder + "/lento.bin"));
  const std::string out = drive.home() + "/readers";
  const auto started = Clock::now();
  run("(timeout 30 cat " + file + " >/dev/null 2>&1; echo $? > " + shellQuoted(out + "1") + ") & " +
      "(sleep 0.3; timeout 30 cat " + file + " >/dev/null 2>&1; echo $? > " + shellQuoted(out + "2") + ") & wait");
  const double took = secondsSince(started);
  EXPECT_LT(took, 10) << "a dripping download held its readers\n" << drive.daemonLog();
  EXPECT_NE(readFile(out + "1"), "0\n");
  EXPECT_NE(readFile(out + "2"), "0\n");
  EXPECT_NE(drive.ctl({"status"}).out.find("lento.bin"), std::string::npos) << drive.ctl({"status"}).out;

  // The service answering properly again, the file reads whole.
  ASSERT_EQ(drive.control().reset(), 200);
  EXPECT_EQ(readFile(drive.path(kFolder + "/lento.bin")), text);
}

// Stopping the daemon while a download drips: the download is cancelled and
// the daemon is gone within seconds, its reader answered.
TEST(HostileAnswers, AStopDuringADrippingDownloadEndsWithinSeconds) {
  MountFixture drive;
  const std::string text(100000, 'b');
  drive.writeServiceFile(kFolder + "/goteo.bin", text);
  drive.startDaemon();
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  ASSERT_EQ(drive.control().setFault(dripping("/download/*", text, 10, 1)), 200);
  run("timeout 60 cat " + shellQuoted(drive.path(kFolder + "/goteo.bin")) + " >/dev/null 2>&1 &");
  ASSERT_TRUE(eventually([&] { return drive.requestCount("/download/*") >= 1; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const auto stopping = Clock::now();
  EXPECT_EQ(drive.stopDaemon(), 0) << drive.daemonLog();
  EXPECT_LT(secondsSince(stopping), 5) << drive.daemonLog();
}

// Listings that drip until the kernel's request gives up: each abandoned
// listing is cancelled and frees its connection, so a file of a healthy
// folder still reads afterwards.
TEST(HostileAnswers, AbandonedListingsFreeTheirConnections) {
  MountFixture drive;
  for (int i = 0; i < 7; ++i)
    std::filesystem::create_directories(drive.serviceRoot() + "/Kestro/L" + std::to_string(i));
  drive.writeServiceFile(kFolder + "/sano.txt", "sano\n");
  drive.startDaemon({"--request-timeout", "1"});
  ASSERT_EQ(
      run("ls " + shellQuoted(drive.path("Kestro")) + " " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status,
      0);
  ASSERT_EQ(drive.control().reset(), 200);
  ASSERT_EQ(drive.control().setFault(dripping("/api/desktop-drive/list",
                                              R"({"success":true,"result":[]})" + std::string(4000, ' '), 200, 7)),
            200);
  std::string listings;
  for (int i = 0; i < 7; ++i)
    listings += "ls " + shellQuoted(drive.path("Kestro/L" + std::to_string(i))) + " >/dev/null 2>&1 & ";
  run(listings + "wait");
  ASSERT_GE(drive.requestCount("/api/desktop-drive/list"), 3u);
  // The drips already sent go on; the healthy folder's own listing is answered.
  ASSERT_EQ(drive.control().reset(), 200);

  const auto started = Clock::now();
  EXPECT_EQ(run("timeout 20 cat " + shellQuoted(drive.path(kFolder + "/sano.txt"))).out, "sano\n") << drive.daemonLog();
  EXPECT_LT(secondsSince(started), 5);
}

// Listings that drip while the kernel still waits for them: however many
// there are, they leave connections to the service for the transfers, so a
// file of a healthy folder reads at once meanwhile.
TEST(HostileAnswers, SlowListingsLeaveConnectionsForTransfers) {
  MountFixture drive;
  for (int i = 0; i < 7; ++i)
    std::filesystem::create_directories(drive.serviceRoot() + "/Kestro/L" + std::to_string(i));
  drive.writeServiceFile(kFolder + "/sano.txt", "sano\n");
  drive.startDaemon({"--request-timeout", "8"});
  ASSERT_EQ(
      run("ls " + shellQuoted(drive.path("Kestro")) + " " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status,
      0);
  ASSERT_EQ(drive.control().reset(), 200);
  ASSERT_EQ(drive.control().setFault(dripping("/api/desktop-drive/list",
                                              R"({"success":true,"result":[]})" + std::string(4000, ' '), 200, 7)),
            200);
  std::string listings;
  for (int i = 0; i < 7; ++i)
    listings += "timeout 30 ls " + shellQuoted(drive.path("Kestro/L" + std::to_string(i))) + " >/dev/null 2>&1 & ";
  run(listings);
  ASSERT_TRUE(eventually([&] { return drive.requestCount("/api/desktop-drive/list") >= 3; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The drips already sent go on; the healthy folder's own listing is answered.
  ASSERT_EQ(drive.control().reset(), 200);

  const auto started = Clock::now();
  EXPECT_EQ(run("timeout 20 cat " + shellQuoted(drive.path(kFolder + "/sano.txt"))).out, "sano\n") << drive.daemonLog();
  EXPECT_LT(secondsSince(started), 4);
}

// A body whose length is not the listed size is refused (and said so in the
// log and the status), never cached short or cut: not the three bytes of a
// ten-byte file, not the megabyte of one whose descriptor also lies. Once the
// service answers properly the file reads whole.
TEST(HostileAnswers, ABodyThatIsNotTheListedSizeIsRefused) {
  MountFixture drive;
  const std::string text = "0123456789";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::int64_t> descriptorSize;
  };
  const std::vector<Case> cases = {
      {"corto.txt", "abc", std::nullopt},
      {"largo.txt", std::string(1 << 20, 'x'), std::int64_t{1} << 30},
  };
  for (const Case& c : cases) drive.writeServiceFile(kFolder + "/" + c.name, text);
  drive.startDaemon();
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  for (const Case& c : cases) {
    const std::string file = drive.path(kFolder + "/" + c.name);
    ASSERT_EQ(drive.control().reset(), 200);
    ASSERT_EQ(drive.control().setFault(devservice_control::Fault::answering("/download/*", 200, c.body)), 200);
    if (c.descriptorSize) {
      const std::string descriptor = R"({"success":true,"result":{"url":")" + drive.service().baseUrl() +
                                     R"(/download/lie","size":)" + std::to_string(*c.descriptorSize) +
                                     R"(,"mediaType":"text/plain"}})";
      ASSERT_EQ(drive.control().setFault(
                    devservice_control::Fault::answering("/api/desktop-drive/file-url", 200, descriptor)),
                200);
    }
    const auto read = run("cat " + shellQuoted(file) + " 2>/dev/null");
    EXPECT_NE(read.status, 0) << c.name << " read " << read.out.size() << " bytes";
    EXPECT_EQ(read.out, "") << c.name;
    EXPECT_EQ(run("stat -c %s " + shellQuoted(file)).out, "10\n") << c.name;
    const std::string status = drive.ctl({"status"}).out;
    EXPECT_NE(status.find(c.name), std::string::npos) << c.name << ": nothing in lastErrors\n" << status;

    ASSERT_EQ(drive.control().reset(), 200);
    EXPECT_EQ(readFile(file), text) << c.name;
  }
}

// A download URL on another name of this machine, handed out by a service
// on this machine, is still fetched: only a service farther away is kept
// from aiming the client at this machine.
TEST(HostileAnswers, ADownloadOnAnotherLocalNameOfALocalServiceIsFetched) {
  MountFixture drive;
  drive.writeServiceFile(kFolder + "/otro.txt", "desde otro nombre\n");
  drive.startDaemon();
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  const std::string port = drive.service().baseUrl().substr(drive.service().baseUrl().rfind(':'));
  const std::string descriptor = R"({"success":true,"result":{"url":"http://localhost)" + port +
                                 R"(/download/any","size":18,"mediaType":"text/plain"}})";
  ASSERT_EQ(
      drive.control().setFault(devservice_control::Fault::answering("/api/desktop-drive/file-url", 200, descriptor)),
      200);
  ASSERT_EQ(drive.control().setFault(devservice_control::Fault::answering("/download/*", 200, "desde otro nombre\n")),
            200);
  EXPECT_EQ(readFile(drive.path(kFolder + "/otro.txt")), "desde otro nombre\n") << drive.daemonLog();
}

}  // namespace
}  // namespace daemon_test
