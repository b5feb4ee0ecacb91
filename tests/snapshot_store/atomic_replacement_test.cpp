#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drive_core/drive_config_store.h"
#include "forwarding_file_system.h"
#include "snapshot_store_test_support.h"

namespace snapshot_test {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 3;
constexpr int kIdentifiersPerSave = 200;

// The identifiers of the writer's i-th save: a set that names its own save, so
// a reader can tell a whole snapshot from a mixture.
ItemIdentifierSet generation(int i) {
  ItemIdentifierSet set;
  for (int k = 0; k < kIdentifiersPerSave; ++k) {
    set.insert({"path:" + std::to_string(i) + "/" + std::to_string(k) + "/padding-to-make-the-file-bigger"});
  }
  return set;
}

drive_core::DriveSessionConfig session(int i) {
  return {"https://service.example/" + std::to_string(i), "user", {{"authorization", std::string(4096, 'k')}}, i};
}

// The writer: saves snapshots and session files, one after the other, and
// reports each finished round on `progress`, until it is killed. It never
// returns.
[[noreturn]] void writeForever(int start, int progress) {
  DriveEnumerationSnapshotStore store;
  for (int i = start;; ++i) {
    if (!store.save(kDomain, "folder-" + std::to_string(i % kFolders), generation(i))) _exit(2);
    if (!drive_core::DriveConfigStore::write(session(i), kDomain)) _exit(3);
    if (::write(progress, "r", 1) != 1) _exit(4);
  }
}

// Whatever instant the writer is killed at, each file is one complete
// document: the one before the write that was cut short, or the one after.
TEST_F(SnapshotStoreTest, FilesAreWholeAfterAKillAtAnyInstant) {
  std::mt19937 random(std::random_device{}());
  int killedWhileWriting = 0;
  int start = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int kills = 0;
  for (; kills < 200 && std::chrono::steady_clock::now() < deadline; ++kills) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      writeForever(start, progress[1]);
    }
    ::close(progress[1]);
    // Once the writer has finished a round (the files exist), kill it at a
    // random instant of the next: however slow the machine, a round is mostly
    // writing and flushing, so most kills land inside a write.
    char round;
    const bool wroteOnce = ::read(progress[0], &round, 1) == 1;
    const auto roundTime = std::chrono::steady_clock::now() - started;
    if (wroteOnce) {
      std::this_thread::sleep_for(std::uniform_real_distribution<double>(0.0, 1.0)(random) * roundTime);
    }
    kill(child, SIGKILL);
    ::close(progress[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(wroteOnce && WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    start += 1000;

    if (fs::exists(domainFile())) {
      const auto paths = store_.trackedPaths(kDomain);
      ASSERT_TRUE(paths) << "after kill " << kills << ": " << paths.error().description();
      for (const auto& path : *paths) {
        const auto anchor = *store_.currentAnchor(kDomain, path);
        ASSERT_TRUE(anchor);
        const auto set = **store_.identifiers(kDomain, path, *anchor);
        ASSERT_EQ(set.size(), static_cast<std::size_t>(kIdentifiersPerSave));
        const std::string first = set.begin()->rawValue;
        const std::string prefix = first.substr(0, first.find('/') + 1);
        for (const auto& id : set) ASSERT_EQ(id.rawValue.rfind(prefix, 0), 0u) << "a mixed snapshot";
      }
    }
    const auto config = drive_core::DriveConfigStore::readIfPresent(kDomain);
    ASSERT_TRUE(config) << "after kill " << kills << ": " << config.error().description();
    if (*config) {
      EXPECT_EQ((*config)->baseUrl, "https://service.example/" + std::to_string(*(*config)->structureVersion));
      EXPECT_EQ((*config)->authHeaders.at("authorization").size(), 4096u);
    }
    // Count the kills that cut a write short: its temporary file is left.
    for (const auto& folder : {rootFolder(), fs::path(rootFolder()).parent_path().string()}) {
      if (!fs::exists(folder)) continue;  // killed before its first write
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().ends_with(".tmp")) {
          ++killedWhileWriting;
          fs::remove(entry.path());
        }
      }
    }
  }
  EXPECT_GE(kills, 10);
  EXPECT_TRUE(fs::exists(domainFile()));
  // The test is only as strong as the kills that landed inside a write.
  EXPECT_GT(killedWhileWriting, 0);
}

// Observes the permissions of the temporary file of each atomic write at the
// moment it is created.
class TemporaryFileObserver : public ForwardingFileSystem {
 public:
  platform::Result<std::unique_ptr<platform::AtomicFileWriter>> beginAtomicWrite(const std::string& path,
                                                                                 std::uint32_t mode) override {
    auto writer = real_.beginAtomicWrite(path, mode);
    const fs::path target(path);
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      if (entry.path() == target) continue;
      struct stat st;
      if (::stat(entry.path().c_str(), &st) == 0) temporaryModes.push_back(st.st_mode & 07777);
    }
    return writer;
  }
  std::vector<unsigned> temporaryModes;
};

TEST(SessionFilePermissions, AreOwnerOnlyFromTheFirstByteWhateverTheUmask) {
  TempHome home;
  const mode_t previous = umask(0);
  TemporaryFileObserver observer;
  const auto written = drive_core::DriveConfigStore::write(session(1), kDomain);
  umask(previous);
  ASSERT_TRUE(written) << written.error().description();

  ASSERT_EQ(observer.temporaryModes.size(), 1u);
  EXPECT_EQ(observer.temporaryModes[0], 0600u);
  struct stat st;
  ASSERT_EQ(::stat(drive_core::DriveConfigStore::filePath(kDomain, false)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace snapshot_test
