// Writers save, rename and replace files through the mount while readers list
// and read, and the service's own files change with signals arriving. Run
// under the thread sanitizer by the concurrency job: a race in the daemon
// ends it (halt_on_error), and its exit status fails the test.
#include <atomic>
#include <cstdio>
#include <thread>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

constexpr int kWriters = 3;
constexpr int kRounds = 30;
const std::string kFolder = "Kestro/Mis archivos";

// Every version has the same size, so a reader sees a whole version or an
// empty file (a rewrite begun), never a mix.
std::string version(int writer, int round) {
  char text[64];
  std::snprintf(text, sizeof text, "writer %02d round %04d\n", writer, round);
  return text;
}

void writeWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A failed step is counted and shown once, never thrown across the threads.
std::atomic<int> failedSteps{0};
void renameOrCount(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec && failedSteps++ == 0)
    std::fprintf(stderr, "rename %s -> %s: %s\n", from.c_str(), to.c_str(), ec.message().c_str());
}

TEST(DaemonStress, WritersRenamesReadersAndServiceChangesTogether) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/remoto.txt", version(99, 0));
  drive.startDaemon({"--listing-ttl", "1", "--poll-interval", "1", "--write-back-delay", "20"});
  const std::string folder = drive.path(kFolder);
  ASSERT_EQ(run("ls " + shellQuoted(folder) + " " + shellQuoted(drive.path("Kestro/Docs")) + " >/dev/null").status, 0);

  std::atomic<int> unexpected{0};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string name = folder + "/w" + std::to_string(w) + ".txt";
      for (int round = 0; round < kRounds; ++round) {
        switch (round % 4) {
          case 0:  // truncate and rewrite
            writeWhole(name, version(w, round));
            break;
          case 1: {  // temporary, then rename over
            const std::string temporary = folder + "/.w" + std::to_string(w) + ".tmp";
            writeWhole(temporary, version(w, round));
            renameOrCount(temporary, name);
            break;
          }
          case 2: {  // renamed away and back, rewritten in between
            const std::string moved = folder + "/w" + std::to_string(w) + "-movido.txt";
            renameOrCount(name, moved);
            writeWhole(moved, version(w, round));
            renameOrCount(moved, name);
            break;
          }
          default:  // a file made and deleted
            writeWhole(name + ".borrar", version(w, round));
            std::error_code ec;
            if (!std::filesystem::remove(name + ".borrar", ec) && failedSteps++ == 0)
              std::fprintf(stderr, "remove %s: %s\n", name.c_str(), ec.message().c_str());
            writeWhole(name, version(w, round));
        }
      }
      ++writersDone;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      for (int round = 0; writersDone < kWriters && round < 2000; ++round) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) (void)entry.file_size(ec);
        const int w = (round + r) % kWriters;
        const std::string text = readFile(folder + "/w" + std::to_string(w) + ".txt");
        bool known = text.empty();
        for (int v = 0; v < kRounds && !known; ++v) known = text == version(w, v);
        if (!known && unexpected++ == 0)
          std::fprintf(stderr, "unexpected contents: %s\n", ::testing::PrintToString(text).c_str());
        (void)readFile(drive.path("Kestro/Docs/remoto.txt"));
      }
    });
  }
  for (int v = 1; writersDone < kWriters && v < 200; ++v) {
    drive.writeServiceFile("staging.txt", version(99, v % kRounds));
    std::filesystem::rename(drive.serviceRoot() + "/staging.txt", drive.serviceRoot() + "/Kestro/Docs/remoto.txt");
    EXPECT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", v % 2 ? "Kestro/Docs" : ""}).status, 0);
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(failedSteps.load(), 0) << drive.daemonLog();
  // Settled: the service holds each writer's last version and nothing else.
  EXPECT_TRUE(drive.uploadsDone(std::chrono::seconds(60))) << drive.ctl({"status"}).out;
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(drive.serviceFile(kFolder + "/w" + std::to_string(w) + ".txt"), version(w, kRounds - 1)) << w;
  }
  EXPECT_EQ(run("ls -A " + shellQuoted(drive.serviceRoot() + "/" + kFolder)).out, "w0.txt\nw1.txt\nw2.txt\n");
  const std::string log = drive.daemonLog();
  if (HasFailure()) std::cerr << log;
  EXPECT_EQ(drive.stopDaemon(), 0) << log;
  EXPECT_EQ(drive.daemonLog().find("ThreadSanitizer"), std::string::npos) << drive.daemonLog();
}

}  // namespace
}  // namespace daemon_test
