#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/file_system.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::size_t entriesIn(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicWrite, GivesExactlyTheRequestedModeWhateverTheUmask) {
  TempHome home;
  auto& files = platform::FileSystem::standard();
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    UmaskGuard guard(mask);
    const std::string secret = home.path() + "/secret-" + std::to_string(mask);
    ASSERT_TRUE(files.writeFileAtomically(secret, "{}", 0600));
    EXPECT_EQ(modeOf(secret), 0600u) << "umask " << mask;
    const std::string shared = home.path() + "/shared-" + std::to_string(mask);
    ASSERT_TRUE(files.writeFileAtomically(shared, "{}", 0644));
    EXPECT_EQ(modeOf(shared), 0644u) << "umask " << mask;
  }
}

TEST(AtomicWrite, ReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
  TempHome home;
  auto& files = platform::FileSystem::standard();
  const std::string path = home.path() + "/data.json";
  ASSERT_TRUE(files.writeFileAtomically(path, std::string(100000, 'a')));
  ASSERT_TRUE(files.writeFileAtomically(path, "short"));
  EXPECT_EQ(files.readFile(path).value(), "short");
  EXPECT_EQ(entriesIn(home.path()), 1u);
}

TEST(AtomicWrite, AnUncommittedWriterLeavesTheOldFileAndRemovesItsTemporary) {
  TempHome home;
  auto& files = platform::FileSystem::standard();
  const std::string path = home.path() + "/data.json";
  ASSERT_TRUE(files.writeFileAtomically(path, "old"));
  {
    auto writer = files.beginAtomicWrite(path, 0644);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->append("new but abandoned"));
  }
  EXPECT_EQ(files.readFile(path).value(), "old");
  EXPECT_EQ(entriesIn(home.path()), 1u);
}

TEST(AtomicWrite, FailsWithACocoaFileErrorWhenTheFolderIsMissing) {
  TempHome home;
  auto status = platform::FileSystem::standard().writeFileAtomically(home.path() + "/missing/data.json", "x");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().domain, platform::kCocoaErrorDomain);
  EXPECT_EQ(status.error().code, platform::cocoa_error::kFileNoSuchFile);
}

TEST(FileSystem, ReadsCreatesMovesAndRemoves) {
  TempHome home;
  auto& files = platform::FileSystem::standard();
  const std::string deep = home.path() + "/a/b c/d";
  ASSERT_TRUE(files.createDirectories(deep));
  ASSERT_TRUE(files.createDirectories(deep)) << "an existing folder is no error";
  EXPECT_TRUE(files.directoryExists(deep));

  const std::string from = deep + "/f";
  std::ofstream(from) << "contents";
  const std::string to = home.path() + "/g";
  ASSERT_TRUE(files.moveItem(from, to));
  EXPECT_FALSE(files.fileExists(from));
  EXPECT_EQ(files.readFile(to).value(), "contents");

  std::ofstream(from) << "other";
  auto clash = files.moveItem(from, to);
  ASSERT_FALSE(clash) << "a move never replaces an existing file";
  EXPECT_EQ(files.readFile(to).value(), "contents");

  auto missing = files.readFile(home.path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, platform::cocoa_error::kFileReadNoSuchFile);

  ASSERT_TRUE(files.removeItem(home.path() + "/a"));
  EXPECT_FALSE(files.fileExists(home.path() + "/a"));
}

}  // namespace
