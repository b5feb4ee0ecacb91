// Changes made on the service reach the mount: after a signal, on opening a
// folder whose listing is older than its time to live, and on the working-set
// poll; the kernel's cached entries, attributes and pages are dropped as they do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

std::string listing(const std::string& folder) { return run("ls -1 " + shellQuoted(folder)).out; }

TEST(StayingCurrent, AChangedFileShowsItsNewBytesAfterASignal) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/nota.txt", "primera version\n");
  drive.startDaemon();
  const std::string file = drive.path("Kestro/Docs/nota.txt");
  // A reader keeps the file open: its pages stay in the kernel's cache.
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readAll(fd), "primera version\n");

  // Same size, other bytes, and then a longer text: neither may come from stale pages or sizes.
  for (const std::string next : {"segunda version\n", "tercera version, mas larga\n"}) {
    drive.writeServiceFile("Kestro/Docs/nota.txt", next);
    ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", "Kestro/Docs"}).status, 0);
    EXPECT_TRUE(eventually([&] { return readFile(file) == next; }, std::chrono::seconds(3)))
        << "still " << ::testing::PrintToString(readFile(file)) << " size " << std::filesystem::file_size(file) << "\n"
        << drive.daemonLog();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(next.size()));
  }
  ::close(fd);
}

// A reader that opened the version before reads to its end after a longer
// version arrived: the kernel takes that short read as the file's size, and a
// fresh open must still see every byte of the new version.
TEST(StayingCurrent, AReaderOfTheVersionBeforeDoesNotCutTheNewOneShort) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/nota.txt", "corto\n");
  drive.startDaemon();
  const std::string file = drive.path("Kestro/Docs/nota.txt");
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readAll(fd), "corto\n");

  const std::string next = "mucho mas largo que antes\n";
  drive.writeServiceFile("Kestro/Docs/nota.txt", next);
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", "Kestro/Docs"}).status, 0);
  struct stat st {};
  ASSERT_TRUE(
      eventually([&] { return ::stat(file.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(next.size()); },
                 std::chrono::seconds(3)))
      << drive.daemonLog();
  // The old reader goes on with the bytes it opened; the kernel sizes its
  // view by what it last learned of the file (cut there, or padded to it).
  const std::string old = readAll(fd);
  EXPECT_EQ(old.substr(0, 6), "corto\n") << ::testing::PrintToString(old);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return readFile(file) == next; }, std::chrono::seconds(3)))
      << "still " << ::testing::PrintToString(readFile(file)) << "\n"
      << drive.daemonLog();
}

TEST(StayingCurrent, ASignalOfTheWorkingSetBringsNewAndDeletedFiles) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/viejo.txt", "v");
  drive.startDaemon();
  const std::string folder = drive.path("Kestro/Docs");
  ASSERT_EQ(listing(folder), "viejo.txt\n");
  // Looked up before it exists: the kernel remembers the name as missing.
  struct stat st {};
  ASSERT_NE(::stat((folder + "/nuevo.txt").c_str(), &st), 0);

  drive.writeServiceFile("Kestro/Docs/nuevo.txt", "n");
  std::filesystem::remove(drive.serviceRoot() + "/Kestro/Docs/viejo.txt");
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive"}).status, 0);
  EXPECT_TRUE(eventually([&] { return ::stat((folder + "/nuevo.txt").c_str(), &st) == 0; }, std::chrono::seconds(3)))
      << drive.daemonLog();
  EXPECT_NE(::stat((folder + "/viejo.txt").c_str(), &st), 0);
  EXPECT_EQ(listing(folder), "nuevo.txt\n");
}

// A folder listed while empty, and then given a file on the service: the
// kernel's copy of an empty listing has no page to drop, so it must never
// have been kept, or the new file stays out of every listing.
TEST(StayingCurrent, AFolderListedEmptyShowsTheFirstFileToArrive) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/solo.txt", "s");
  drive.startDaemon();
  const std::string folder = drive.path("Kestro/Docs");
  ASSERT_EQ(listing(folder), "solo.txt\n");
  std::filesystem::remove(drive.serviceRoot() + "/Kestro/Docs/solo.txt");
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", "Kestro/Docs"}).status, 0);
  ASSERT_TRUE(eventually([&] { return listing(folder).empty(); }, std::chrono::seconds(3))) << drive.daemonLog();
  ASSERT_EQ(listing(folder), "");

  drive.writeServiceFile("Kestro/Docs/nuevo.txt", "n");
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", "Kestro/Docs"}).status, 0);
  EXPECT_TRUE(eventually([&] { return listing(folder) == "nuevo.txt\n"; }, std::chrono::seconds(3)))
      << "the listing shows " << ::testing::PrintToString(listing(folder)) << "\n"
      << drive.daemonLog();
}

TEST(StayingCurrent, AFolderOpenedAfterItsTimeToLiveAsksForChanges) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/a.txt", "a");
  drive.startDaemon({"--listing-ttl", "1"});
  const std::string folder = drive.path("Kestro/Docs");
  ASSERT_EQ(listing(folder), "a.txt\n");
  drive.writeServiceFile("Kestro/Docs/b.txt", "b");
  EXPECT_TRUE(eventually([&] { return listing(folder) == "a.txt\nb.txt\n"; }, std::chrono::seconds(4)));
}

TEST(StayingCurrent, TheWorkingSetPollBringsChangesWithoutASignal) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/a.txt", "a");
  drive.startDaemon({"--poll-interval", "1", "--listing-ttl", "3600"});
  const std::string folder = drive.path("Kestro/Docs");
  ASSERT_EQ(listing(folder), "a.txt\n");
  struct stat st {};
  ASSERT_NE(::stat((folder + "/b.txt").c_str(), &st), 0);
  drive.writeServiceFile("Kestro/Docs/b.txt", "b");
  EXPECT_TRUE(eventually([&] { return ::stat((folder + "/b.txt").c_str(), &st) == 0; }, std::chrono::seconds(5)))
      << drive.daemonLog();
}

TEST(StayingCurrent, AnExpiredAnchorMeansAFreshListingAndADiff) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/a.txt", "a");
  drive.writeServiceFile("Kestro/Docs/b.txt", "b");
  drive.startDaemon();
  const std::string folder = drive.path("Kestro/Docs");
  ASSERT_EQ(listing(folder), "a.txt\nb.txt\n");
  // The extension forgets every anchor it gave.
  const auto snapshots = run("find " + shellQuoted(drive.home()) + " -path '*EnumerationSnapshots*' -type f");
  ASSERT_FALSE(snapshots.out.empty());
  run("find " + shellQuoted(drive.home()) + " -path '*EnumerationSnapshots*' -type f -delete");
  std::filesystem::remove(drive.serviceRoot() + "/Kestro/Docs/a.txt");
  drive.writeServiceFile("Kestro/Docs/c.txt", "c");

  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", "Kestro/Docs"}).status, 0);
  EXPECT_TRUE(eventually([&] { return listing(folder) == "b.txt\nc.txt\n"; }, std::chrono::seconds(3)))
      << listing(folder) << drive.daemonLog();
  EXPECT_NE(drive.daemonLog().find("expired"), std::string::npos);
}

TEST(StayingCurrent, AMetadataOnlyChangeUpdatesAttributesWithoutADownload) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/nota.txt", "contenido");
  drive.startDaemon();
  const std::string file = drive.path("Kestro/Docs/nota.txt");
  ASSERT_EQ(readFile(file), "contenido");

  // The service answers the next listing with the same content version and a new date.
  auto list = devservice_control::http("POST", drive.service().baseUrl() + "/api/desktop-drive/list",
                                       R"({"path":"Kestro/Docs"})",
                                       {"authorization: Bearer dev-token", "content-type: application/json"});
  ASSERT_EQ(list.status, 200);
  const auto at = list.body.find("\"updatedAt\":\"");
  ASSERT_NE(at, std::string::npos) << list.body;
  list.body.replace(at + 13, 20, "2001-02-03T04:05:06Z");
  ASSERT_EQ(drive.control().reset(), 200);
  ASSERT_EQ(drive.control().setFault(devservice_control::Fault::answering("/api/desktop-drive/list", 200, list.body)),
            200);
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", "Kestro/Docs"}).status, 0);

  EXPECT_TRUE(
      eventually([&] { return run("stat -c %Y " + shellQuoted(file)).out == "981173106\n"; }, std::chrono::seconds(3)))
      << drive.daemonLog();
  EXPECT_EQ(readFile(file), "contenido");
  EXPECT_EQ(drive.requestCount("/api/desktop-drive/file-url"), 0u);
  EXPECT_EQ(drive.requestCount("/download/*"), 0u);
}

}  // namespace
}  // namespace daemon_test
