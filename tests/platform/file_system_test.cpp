/*
 * Runs the shared file system object against real files, each test in a temporary home of its own.
 * Atomic writes are checked for their mode, for whole replacement and for leaving no temporary
 * behind. Locks are contended from the same process, a forked child and a second thread. The other
 * tests cover moving, listing and removing, with the error codes given when a file or folder is
 * missing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

// Masks off the file type, so a regular file with st_mode 0100600 gives 0600. If stat fails, the
// test is marked failed but goes on, and the zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The iterator skips "." and ".." but counts other dot files, so a leftover temporary such as
// ".data.json.<uuid>.tmp" shows up in the count.
std::size_t entriesIn(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The umask belongs to the whole process, so it is put back on scope exit, even when a failed
// ASSERT returns from the test early.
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
  // With umask 077, a file merely created with 0644 would end up 0600, so the mode has to be set
  // regardless of the mask.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    UmaskGuard guard(mask);
    // The mask is printed in decimal (022 gives "secret-18"), so each round creates a new file and
    // takes no mode from an earlier one.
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
  // Long content first: an overwrite in place without truncation would leave 99,995 old bytes
  // after "short".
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
    // The inner block ends the writer's life without a commit, so the checks below see what its
    // destructor left.
    auto writer = files.beginAtomicWrite(path, 0644);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->append("new but abandoned"));
  }
  EXPECT_EQ(files.readFile(path).value(), "old");
  EXPECT_EQ(entriesIn(home.path()), 1u);
}

TEST(AtomicWrite, FailsWithACocoaFileErrorWhenTheFolderIsMissing) {
  TempHome home;
  // The parent folder is not created on demand; a caller has to make it first.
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

  // The first move took the source away, so it is made again to leave the existing target as the
  // sole obstacle.
  std::ofstream(from) << "other";
  auto clash = files.moveItem(from, to);
  ASSERT_FALSE(clash) << "a move never replaces an existing file";
  EXPECT_EQ(files.readFile(to).value(), "contents");

  auto missing = files.readFile(home.path() + "/nope");
  ASSERT_FALSE(missing);
  // Reading a missing file has its own code, distinct from the kFileNoSuchFile that a write into a
  // missing folder gives.
  EXPECT_EQ(missing.error().code, platform::cocoa_error::kFileReadNoSuchFile);

  // The folder still holds "b c/d/f", so this removal has to be recursive.
  ASSERT_TRUE(files.removeItem(home.path() + "/a"));
  EXPECT_FALSE(files.fileExists(home.path() + "/a"));
}

// A lock file excludes a second holder, in this process as in another,
// until the first lets go; the second waits no longer than its limit.
TEST(FileLock, ASecondHolderWaitsUpToItsLimitThenFailsNamingTheFile) {
  TempHome home;
  auto& files = platform::FileSystem::standard();
  const std::string path = home.path() + "/store.lock";
  auto first = files.lockFile(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(first) << first.error().description();
  EXPECT_EQ(modeOf(path), 0600u);

  const auto started = std::chrono::steady_clock::now();
  auto second = files.lockFile(path, std::chrono::milliseconds(250));
  // Only the lower bound is checked, as a busy machine may take longer than the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(platform::kCocoaErrorDomain, platform::cocoa_error::kFileLocking));
  EXPECT_NE(second.error().localizedDescriptionText().find(path), std::string::npos);

  // Another process: a child that tries while we hold the lock fails too.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit status is 0 when the lock was refused and 1 when it was taken. Leaving by _exit
    // keeps the child from running the test's destructors, exit handlers or the rest of the test
    // program, and from flushing output buffers copied from the parent.
    auto& childFiles = platform::FileSystem::standard();
    ::_exit(childFiles.lockFile(path, std::chrono::milliseconds(100)) ? 1 : 0);
  }
  int status = 0;
  // Reaps the child, so its attempt is over before the lock is released below. The fork also comes
  // before this test starts its thread.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took a held lock";

  // A holder that lets go while the other waits hands the lock over.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Resets the lock held inside the result, which releases it while the result object itself
    // lives on.
    first->reset();
  });
  // The wait should end after about 100 ms; thirty seconds is only a ceiling for slow machines.
  auto third = files.lockFile(path, std::chrono::seconds(30));
  // Join before the check and before leaving the scope: destroying a joinable thread would end the
  // program.
  release.join();
  EXPECT_TRUE(third);

  auto missingFolder = files.lockFile(home.path() + "/missing/store.lock", std::chrono::milliseconds(0));
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().code, platform::cocoa_error::kFileNoSuchFile);
}

// Only the temporary files of atomic writes of that one file go.
TEST(AtomicWrite, AbandonedTemporariesOfOneFileAreRemovedAndNothingElse) {
  TempHome home;
  auto& files = platform::FileSystem::standard();
  const std::string path = home.path() + "/data.json";
  ASSERT_TRUE(files.writeFileAtomically(path, "kept"));
  // The UUID is matched in either letter case.
  const std::vector<std::string> abandoned = {".data.json.6F9619FF-8B86-D011-B42D-00C04FC964FF.tmp",
                                              ".data.json.6f9619ff-8b86-d011-b42d-00c04fc964ff.tmp"};
  // Near misses. The first starts with ".data.json." too, so a prefix test alone would delete it;
  // the second has 11 digits in its last group instead of 12.
  const std::vector<std::string> others = {
      ".data.json.x.json.6F9619FF-8B86-D011-B42D-00C04FC964FF.tmp",  // another file's
      ".data.json.6F9619FF-8B86-D011-B42D-00C04FC964F.tmp",          // not a UUID
      ".data.json.6F9619FF-8B86-D011-B42D-00C04FC964FF.tmpx", ".other.json.6F9619FF-8B86-D011-B42D-00C04FC964FF.tmp",
      "data.json.lock"};
  for (const auto& name : abandoned) std::ofstream(home.path() + "/" + name) << "secret";
  for (const auto& name : others) std::ofstream(home.path() + "/" + name) << "other";
  ASSERT_TRUE(files.removeAbandonedAtomicWrites(path));
  for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(home.path() + "/" + name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(home.path() + "/" + name)) << name;
  EXPECT_EQ(files.readFile(path).value(), "kept");
  // A folder that does not exist holds nothing to remove.
  EXPECT_TRUE(files.removeAbandonedAtomicWrites(home.path() + "/missing/data.json"));
}

TEST(FileSystem, RemovesOnlyEmptyFoldersAndListsFolders) {
  TempHome home;
  auto& files = platform::FileSystem::standard();
  const std::string empty = home.path() + "/empty";
  const std::string used = home.path() + "/used";
  ASSERT_TRUE(files.createDirectories(empty));
  ASSERT_TRUE(files.createDirectories(used));
  std::ofstream(used + "/notes.txt") << "mine";

  // Directory order is unspecified, hence the sort before comparing.
  auto names = files.contentsOfDirectory(home.path()).value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "used"}));
  EXPECT_FALSE(files.contentsOfDirectory(home.path() + "/missing"));

  EXPECT_TRUE(files.removeDirectoryIfEmpty(empty));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(files.removeDirectoryIfEmpty(used)) << "a folder with contents stays, and that is no error";
  EXPECT_TRUE(fs::exists(used + "/notes.txt"));
  EXPECT_TRUE(files.removeDirectoryIfEmpty(empty)) << "a missing folder is no error";
  // A regular file is an error and stays, unlike a missing or non-empty folder, which both count
  // as success.
  const auto notAFolder = files.removeDirectoryIfEmpty(used + "/notes.txt");
  EXPECT_FALSE(notAFolder);
  EXPECT_TRUE(fs::exists(used + "/notes.txt"));
}

}  // namespace
