// The content cache's byte cap: reading three times the cap through the mount
// keeps the cache under it, evicted files read back correctly, and a pinned
// file stays downloaded.
#include <random>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A fixed seed gives the same bytes on every run, and a different seed for each file makes a
// mixed-up read show as a mismatch.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Sums the file sizes under the daemon's cache folder. Because the iterator is given an error
// code, a folder that does not exist yet counts as 0 instead of throwing.
std::uintmax_t cacheBytes(const MountFixture& drive) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(drive.home() + "/.cache/kestro-fileproviderd", ec))
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  return total;
}

TEST(ContentCache, TheCapHoldsWhileReadingThreeTimesItAndEvictedFilesReadBack) {
  MountFixture drive;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 9; ++i) {
    contents.push_back(randomBytes(kMiB, i));
    drive.writeServiceFile("Kestro/Big/f" + std::to_string(i) + ".bin", contents.back());
  }
  drive.startDaemon({"--cache-cap", "3M"});
  auto file = [&](std::size_t i) { return drive.path("Kestro/Big/f" + std::to_string(i) + ".bin"); };

  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(readFile(file(i)), contents[i]) << i;
    // The last close reaches the daemon after read(2) returned: the cap holds once it has.
    EXPECT_TRUE(eventually([&] { return cacheBytes(drive) <= 3 * kMiB; }, std::chrono::seconds(2)))
        << cacheBytes(drive) << " bytes cached after file " << i;
  }
  ASSERT_EQ(drive.control().reset(), 200);
  for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(readFile(file(i)), contents[i]) << i;
  // At most three of the nine 1 MiB files fit under the 3 MiB cap when the second pass starts, so
  // at least six have to be fetched again.
  EXPECT_GE(drive.requestCount("/download/*"), 6u) << "evicted files are downloaded again";
  EXPECT_LE(cacheBytes(drive), 3 * kMiB);
}

TEST(ContentCache, APinnedFileStaysDownloaded) {
  MountFixture drive;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 5; ++i) {
    contents.push_back(randomBytes(kMiB, 100 + i));
    drive.writeServiceFile("Kestro/Big/f" + std::to_string(i) + ".bin", contents.back());
  }
  drive.startDaemon({"--cache-cap", "2M"});
  auto file = [&](std::size_t i) { return drive.path("Kestro/Big/f" + std::to_string(i) + ".bin"); };

  // The pin comes before the other reads: those four files add 4 MiB against a 2 MiB cap, enough
  // pressure to push out file 0 if the pin did not hold.
  const auto pinned = drive.ctl({"pin", file(0)});
  ASSERT_EQ(pinned.status, 0) << pinned.out;
  for (std::size_t i = 1; i < contents.size(); ++i) EXPECT_EQ(readFile(file(i)), contents[i]);
  ASSERT_EQ(drive.control().reset(), 200);
  EXPECT_EQ(readFile(file(0)), contents[0]);
  // Matching contents alone would not prove the pin, since a fresh download returns the same
  // bytes; the count shows that they were still local.
  EXPECT_EQ(drive.requestCount("/download/*"), 0u) << "the pinned file was evicted";

  ASSERT_EQ(drive.ctl({"unpin", file(0)}).status, 0);
  // Reading the other four again puts the cache under pressure once more, now with no pinned file,
  // and it must settle under the cap.
  for (std::size_t i = 1; i < contents.size(); ++i) EXPECT_EQ(readFile(file(i)), contents[i]);
  EXPECT_TRUE(eventually([&] { return cacheBytes(drive) <= 2 * kMiB; }, std::chrono::seconds(2)));
  // A path outside the mount cannot be pinned, and the command reports that through its exit
  // status.
  EXPECT_NE(drive.ctl({"pin", drive.home() + "/elsewhere"}).status, 0);
}

}  // namespace
}  // namespace daemon_test
