// Transfers that stop: a send that timed out is over before its retry, the
// kernel's requests never wait behind slow downloads, and a stop with uploads,
// downloads and pins under way is quick and keeps every edit for the next start.
#include <random>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kFolder = "Kestro/Mis archivos";

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

devservice_control::Fault delayed(std::string path, std::int64_t milliseconds, int count) {
  devservice_control::Fault fault;
  fault.path = std::move(path);
  fault.delayMs = milliseconds;
  fault.count = count;
  return fault;
}

// The names in a folder of the service.
std::vector<std::string> serviceNames(const MountFixture& drive, const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(drive.serviceRoot() + "/" + folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The service sits on the first sends of a changed file without reading them,
// longer than the request timeout. Each send that stops moving is cancelled
// and over before the next one starts, so the service never takes an older
// send after a newer one: the edit arrives once, from the version it was
// made on, with no conflict copy of the user's own bytes.
TEST(Transfers, ATimedOutUploadIsStoppedBeforeItsRetry) {
  MountFixture drive;
  const std::string name = kFolder + "/informe.bin";
  drive.writeServiceFile(name, "version del servicio");
  drive.startDaemon({"--write-back-delay", "0", "--request-timeout", "2"});
  ASSERT_EQ(readFile(drive.path(name)), "version del servicio");
  // More than the socket buffers hold, so a send the service does not read stops moving.
  const std::string bytes = randomBytes(24 * 1024 * 1024, 11);
  ASSERT_EQ(drive.control().setFault(delayed("/api/desktop-drive/file", 10000, 2)), 200);
  {
    std::ofstream out(drive.path(name), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ASSERT_TRUE(drive.uploadsDone(std::chrono::seconds(60))) << drive.ctl({"status"}).out << drive.daemonLog();
  // Sends cut short may still reach the service after their delay: give them the time to.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(drive.serviceFile(name) == bytes) << "the service has other bytes than the edit";
  EXPECT_EQ(serviceNames(drive, kFolder), std::vector<std::string>{"informe.bin"});
  EXPECT_EQ(drive.daemonLog().find("changed elsewhere too"), std::string::npos) << drive.daemonLog();
  EXPECT_EQ(drive.pendingCount(), 0);
}

// Fifty first opens wait on downloads the service holds back; a file already
// cached still opens, and a folder already listed still lists, at once (its
// listing older than its time to live by then: the changes are asked for
// behind the open). Then a stop with all of them under way unmounts and
// exits 0 within five seconds.
TEST(Transfers, CachedFilesAndListedFoldersAnswerWhileFiftyDownloadsWait) {
  constexpr int kSlow = 50;
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/cached.txt", "ya en el equipo");
  for (int i = 0; i < kSlow; ++i) drive.writeServiceFile("Kestro/Lento/f" + std::to_string(i) + ".txt", "lento");
  drive.startDaemon({"--listing-ttl", "1"});
  ASSERT_EQ(readFile(drive.path("Kestro/Docs/cached.txt")), "ya en el equipo");
  ASSERT_EQ(run("ls " + shellQuoted(drive.path("Kestro/Lento")) + " >/dev/null").status, 0);

  ASSERT_EQ(drive.control().setFault(delayed("/download/*", 30000, kSlow)), 200);
  std::string readers = "(";
  for (int i = 0; i < kSlow; ++i)
    readers += "cat " + shellQuoted(drive.path("Kestro/Lento/f" + std::to_string(i) + ".txt")) + " & ";
  readers += "wait) </dev/null >/dev/null 2>&1 &";
  ASSERT_EQ(run(readers).status, 0);
  EXPECT_TRUE(eventually([&] { return occurrences(drive.ctl({"status"}).out, "\"download\"") >= kSlow; },
                         std::chrono::seconds(15)))
      << drive.ctl({"status"}).out;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the listing's time to live

  // Generous bounds for a loaded machine: what they catch is a wait behind the
  // downloads, which lasts as long as the service holds them (30 s).
  auto start = Clock::now();
  EXPECT_EQ(readFile(drive.path("Kestro/Docs/cached.txt")), "ya en el equipo");
  const auto opened = since(start);
  EXPECT_LT(opened, std::chrono::seconds(2)) << "a cached file waited behind the downloads";
  start = Clock::now();
  std::size_t listed = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(drive.path("Kestro/Docs"))) ++listed;
  const auto listing = since(start);
  EXPECT_EQ(listed, 1u);
  EXPECT_LT(listing, std::chrono::seconds(2)) << "a listed folder waited behind the downloads";
  std::cout << "cached open " << opened.count() << " ms, listed folder " << listing.count() << " ms, with " << kSlow
            << " downloads waiting\n";

  start = Clock::now();
  EXPECT_EQ(drive.stopDaemon(), 0) << drive.daemonLog();
  const auto stopped = since(start);
  EXPECT_LT(stopped, std::chrono::seconds(5));
  EXPECT_FALSE(isMountPoint(drive.mountPoint()));
  std::cout << "stop with " << kSlow << " downloads under way: " << stopped.count() << " ms\n";
}

// A pin runs in the background and shows in status, which keeps answering
// while the pin's download waits; a stop with the pin, an upload and a
// download under way is quick, and the edit that did not go reaches the
// service after the next start.
TEST(Transfers, AStopWithUploadsDownloadsAndPinsUnderWayIsQuickAndKeepsTheEdits) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Grande/big.bin", randomBytes(1024 * 1024, 3));
  drive.writeServiceFile("Kestro/Grande/other.bin", randomBytes(1024 * 1024, 4));
  drive.startDaemon({"--write-back-delay", "0"});
  for (const char* folder : {"Kestro/Grande", "Kestro/Mis archivos"})
    ASSERT_EQ(run("ls " + shellQuoted(drive.path(folder)) + " >/dev/null").status, 0);
  ASSERT_EQ(drive.control().setFault(delayed("/download/*", 30000, 5)), 200);
  ASSERT_EQ(drive.control().setFault(delayed("/api/desktop-drive/file", 30000, 5)), 200);

  auto start = Clock::now();
  const auto pinned = drive.ctl({"pin", drive.path("Kestro/Grande/big.bin")});
  EXPECT_EQ(pinned.status, 0) << pinned.out;
  EXPECT_LT(since(start), std::chrono::seconds(2)) << "pin waited for its download";
  ASSERT_EQ(run("printf 'contenido nuevo' > " + shellQuoted(drive.path(kFolder + "/nuevo.txt"))).status, 0);
  ASSERT_EQ(run("(cat " + shellQuoted(drive.path("Kestro/Grande/other.bin")) + ") </dev/null >/dev/null 2>&1 &").status,
            0);
  ASSERT_TRUE(eventually(
      [&] {
        const std::string status = drive.ctl({"status"}).out;
        return status.find("\"pinned\":true") != std::string::npos && status.find("\"upload\"") != std::string::npos &&
               occurrences(status, "\"download\"") >= 2;
      },
      std::chrono::seconds(15)))
      << drive.ctl({"status"}).out;
  start = Clock::now();
  const auto status = drive.ctl({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_LT(since(start), std::chrono::seconds(2)) << "status waited behind the pin";

  start = Clock::now();
  EXPECT_EQ(drive.stopDaemon(), 0) << drive.daemonLog();
  const auto stopped = since(start);
  EXPECT_LT(stopped, std::chrono::seconds(5));
  EXPECT_FALSE(isMountPoint(drive.mountPoint()));
  std::cout << "stop with an upload, a download and a pin under way: " << stopped.count() << " ms\n";
  EXPECT_FALSE(std::filesystem::exists(drive.serviceRoot() + "/" + kFolder + "/nuevo.txt"));

  ASSERT_EQ(drive.control().reset(), 200);
  drive.startDaemon({"--write-back-delay", "0"});
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(kFolder + "/nuevo.txt"), "contenido nuevo");
}

}  // namespace
}  // namespace daemon_test
