// Several readers list and read through the mount while the service's files
// change and signals arrive. Run under the thread sanitizer by the
// concurrency job: a race in the daemon ends it (halt_on_error), and its exit
// status fails the test.
#include <atomic>
#include <cstdio>
#include <thread>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

constexpr int kFiles = 6;
constexpr int kVersions = 12;

// Every version of every file has the same size, so a reader never sees a
// size of one version with the bytes of another.
std::string version(int file, int number) {
  char text[64];
  std::snprintf(text, sizeof text, "file %02d version %04d\n", file, number);
  return text;
}

TEST(DaemonStress, ReadersListAndReadWhileTheServiceChangesAndSignalsArrive) {
  MountFixture drive;
  for (int f = 0; f < kFiles; ++f) drive.writeServiceFile("Kestro/Docs/f" + std::to_string(f) + ".txt", version(f, 0));
  drive.startDaemon({"--listing-ttl", "1", "--poll-interval", "1"});
  const std::string folder = drive.path("Kestro/Docs");

  std::atomic<int> unexpected{0};
  std::atomic<bool> changing{true};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 40 || changing; ++round) {
        std::error_code ec;
        int entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
          (void)entry.file_size(ec);
          ++entries;
        }
        if (entries != kFiles && unexpected++ == 0) std::fprintf(stderr, "unexpected listing: %d\n", entries);
        const int f = (round + r) % kFiles;
        const std::string text = readFile(folder + "/f" + std::to_string(f) + ".txt");
        bool known = false;
        for (int v = 0; v < kVersions && !known; ++v) known = text == version(f, v);
        if (!known && unexpected++ == 0) std::fprintf(stderr, "unexpected contents: [%s]\n", text.c_str());
        if (round > 400) break;
      }
    });
  }
  for (int v = 1; v < kVersions; ++v) {
    // Replaced whole, as a second client's upload would be: never seen half written.
    for (int f = 0; f < kFiles; ++f) {
      drive.writeServiceFile("staging.txt", version(f, v));
      std::filesystem::rename(drive.serviceRoot() + "/staging.txt",
                              drive.serviceRoot() + "/Kestro/Docs/f" + std::to_string(f) + ".txt");
    }
    EXPECT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", v % 2 ? "Kestro/Docs" : ""}).status, 0);
  }
  changing = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Settled: every file shows its last version.
  for (int f = 0; f < kFiles; ++f) {
    const std::string file = folder + "/f" + std::to_string(f) + ".txt";
    ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", "Kestro/Docs"}).status, 0);
    EXPECT_TRUE(eventually([&] { return readFile(file) == version(f, kVersions - 1); }, std::chrono::seconds(5))) << f;
  }
  const std::string log = drive.daemonLog();
  EXPECT_EQ(drive.stopDaemon(), 0) << log;
  EXPECT_EQ(drive.daemonLog().find("ThreadSanitizer"), std::string::npos) << drive.daemonLog();
}

}  // namespace
}  // namespace daemon_test
