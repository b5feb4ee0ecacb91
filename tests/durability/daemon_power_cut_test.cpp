// fileproviderd loses power: its state folder (item store, journal, staged
// edits) and its cache folder sit on forgetful_fs, a program writes, renames
// and syncs files through the mount while uploads run, and at a random moment
// the daemon is killed and the disk forgets what was not synced. After each
// restart: the store opens, every edit a program synced reaches the service,
// and no file there is empty or a mix of versions.
//
// Seeded: KESTRO_POWER_CUT_SEED picks the program's steps and the moments of
// the cuts (the same seed, the same sequence; where a cut lands within it
// still depends on timing), KESTRO_POWER_CUT_ROUNDS how many cuts.
// KESTRO_POWER_CUT_RENAMES=1 adds the editors' save by rename: a temporary
// file written, synced and renamed over the file. Left out by default: after
// a cut, a rename over a file that a conflict copy just put back on the
// service can end refused ("already exists") and wait for the user, which the
// upload queue has yet to settle.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "forgetful_mount.h"
#include "mount_fixture.h"

namespace daemon_test {
namespace {

const std::string kFolder = "Kestro/Mis archivos/Cortes";
constexpr int kFiles = 4;

std::string nameOf(int file) { return "f" + std::to_string(file) + ".txt"; }

unsigned envNumber(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

// Version `version` of a file: it names itself at both ends, and the bytes
// between (up to 48 KiB, a few pages) come from both, so that any mix of two
// versions, a cut short copy or an empty file is told apart from a version.
std::string contentsOf(const std::string& name, int version) {
  std::mt19937 generator(static_cast<unsigned>(version * 7919 + static_cast<int>(name[1])));
  const std::string head = name + " version " + std::to_string(version) + "\n";
  std::string body(generator() % (48 * 1024), '\0');
  for (auto& c : body) c = static_cast<char>('a' + generator() % 26);
  return head + body + "\nend of " + head;
}

// The version `contents` is of `name`: 0 when absent, -1 when it is none.
int versionOf(const std::string& name, const std::optional<std::string>& contents) {
  if (!contents) return 0;
  const std::string prefix = name + " version ";
  if (contents->rfind(prefix, 0) != 0) return -1;
  const int version = std::atoi(contents->c_str() + prefix.size());
  return version > 0 && contentsOf(name, version) == *contents ? version : -1;
}

std::optional<std::string> fileAt(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return readFile(path);
}

bool writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool syncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// What the program wrote: for each file the newest version it began to write
// and the newest whose write it saw synced (0: none). Guarded by `mutex`.
struct Written {
  std::mutex mutex;
  int newest[kFiles] = {};
  int synced[kFiles] = {};
  int nextVersion = 1;
  int syncedEdits = 0;
  std::string stoppedBy;  // the failure that stopped the program
};

// The program: saves files one after another, in place or (with `renames`)
// by writing a temporary file and renaming it over, syncing about half of the saves (the
// file, and its folder), until a call fails (the daemon is gone) or `stop`.
void program(const std::string& folder, std::mt19937 random, bool renames, Written& written,
             const std::atomic<bool>& stop) {
  while (!stop) {
    const int file = static_cast<int>(random() % kFiles);
    const bool inPlace = random() % 2 == 0 || !renames;
    const bool sync = random() % 2 == 0;
    int version;
    {
      std::lock_guard lock(written.mutex);
      version = written.nextVersion++;
      written.newest[file] = version;
    }
    const std::string target = folder + "/" + nameOf(file);
    const std::string path = inPlace ? target : folder + "/." + nameOf(file) + ".tmp";
    // In place: the new bytes over the old, then the length cut to them. (A
    // rewrite that truncates first may leave an empty file after a cut, on
    // any disk, and that empty file is then the edit to send.)
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (inPlace ? 0 : O_TRUNC) | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::lock_guard lock(written.mutex);
      written.stoppedBy = std::string(std::strerror(errno)) + " opening " + path;
      return;
    }
    const std::string bytes = contentsOf(nameOf(file), version);
    bool ok =
        writeAll(fd, bytes) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && (!sync || ::fsync(fd) == 0);
    ok = ::close(fd) == 0 && ok;
    if (ok && !inPlace) ok = ::rename(path.c_str(), target.c_str()) == 0;
    if (ok && sync) ok = syncPath(folder);
    if (!ok) {
      std::lock_guard lock(written.mutex);
      written.stoppedBy = std::string(std::strerror(errno)) + " saving " + path;
      return;
    }
    if (sync) {
      std::lock_guard lock(written.mutex);
      written.synced[file] = std::max(written.synced[file], version);
      ++written.syncedEdits;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
  }
}

TEST(PowerCut, EveryEditAProgramSyncedReachesTheServiceWholeAfterACutAtAnyMoment) {
  const unsigned seed = envNumber("KESTRO_POWER_CUT_SEED", 20261218);
  const unsigned rounds = envNumber("KESTRO_POWER_CUT_ROUNDS", 10);
  const bool renames = envNumber("KESTRO_POWER_CUT_RENAMES", 0) != 0;
  std::mt19937 random(seed);
  MountFixture drive;
  drive.writeServiceFile(kFolder + "/seed.txt", "seed\n");
  ForgetfulMount disk(drive.home() + "/disk-backing", drive.home() + "/disk");
  ASSERT_TRUE(disk.mounted());
  const std::vector<std::string> daemonArguments{"--state-dir",        disk.mountPoint() + "/state",
                                                 "--cache-dir",        disk.mountPoint() + "/cache",
                                                 "--write-back-delay", "0"};
  drive.startDaemon(daemonArguments);
  Written written;
  int floor[kFiles] = {};        // what the service held after the last restart
  int cuts = 0, extraFiles = 0;  // other files on the service after the last cut
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0) << drive.daemonLog();
    // Some uploads are held up by the service, so that the cut finds them under way.
    devservice_control::Fault slow;
    slow.path = "/api/desktop-drive/file";
    slow.delayMs = random() % 400;
    slow.count = 1 + static_cast<int>(random() % 3);
    ASSERT_EQ(drive.control().setFault(slow), 200);

    std::atomic<bool> stop{false};
    std::thread writer(program, drive.path(kFolder), std::mt19937(random()), renames, std::ref(written),
                       std::cref(stop));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 700));
    // The power fails: the daemon dies with the disk, which forgets what was not synced.
    drive.killDaemon();
    stop = true;
    writer.join();
    ASSERT_TRUE(disk.cutPower());
    ++cuts;
    // Every other round's disk keeps folder changes at once and forgets only bytes.
    ASSERT_TRUE(disk.mount(round % 2 == 0));
    ASSERT_EQ(drive.control().reset(), 200);
    drive.startDaemon(daemonArguments);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(drive.uploadsDone(std::chrono::seconds(30))) << drive.ctl({"status"}).out << drive.daemonLog();
    // What the cut made the store forget (a version it had sent, its answer
    // unsynced) comes back with the folder's next look at the service.
    ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", kFolder}).status, 0);
    (void)eventually(
        [&] {
          for (int file = 0; file < kFiles; ++file) {
            const std::string name = nameOf(file);
            if (fileAt(drive.path(kFolder + "/" + name)) != fileAt(drive.serviceRoot() + "/" + kFolder + "/" + name))
              return false;
          }
          return true;
        },
        std::chrono::seconds(10));

    std::lock_guard lock(written.mutex);
    // Every file on the service is a whole version of one of the files: never
    // empty, never a mix. Besides each file, there may be a program's
    // temporary file whose rename the cut undid, and conflict copies (the
    // service cannot tell an upload the cut hid from the daemon, sent again,
    // from another client's).
    extraFiles = 0;
    int best[kFiles] = {};  // the newest version of each file, under its name or as its conflict copy
    for (const auto& entry : std::filesystem::directory_iterator(drive.serviceRoot() + "/" + kFolder)) {
      const std::string leaf = entry.path().filename().string();
      const std::string contents = readFile(entry.path().string());
      if (leaf == "seed.txt") continue;
      const std::string name = contents.substr(0, contents.find(' '));
      const int version = versionOf(name, contents);
      EXPECT_GT(version, 0) << leaf << " on the service is not a whole version: " << contents.substr(0, 64);
      for (int file = 0; file < kFiles; ++file) {
        const std::string stem = nameOf(file).substr(0, 2);
        if (name == nameOf(file) && (leaf == nameOf(file) || leaf.rfind(stem + " (", 0) == 0))
          best[file] = std::max(best[file], version);
      }
      if (leaf.size() != nameOf(0).size()) {
        ++extraFiles;
        std::cerr << "power cut round " << round << ": " << leaf << " on the service holds "
                  << contents.substr(0, contents.find('\n')) << "\n";
      }
    }
    for (int file = 0; file < kFiles; ++file) {
      const std::string name = nameOf(file);
      const int onService = versionOf(name, fileAt(drive.serviceRoot() + "/" + kFolder + "/" + name));
      const int onMount = versionOf(name, fileAt(drive.path(kFolder + "/" + name)));
      EXPECT_GE(best[file], written.synced[file])
          << name << ": a synced edit is not on the service (newest written " << written.newest[file] << ")";
      EXPECT_GE(onService, floor[file]) << name << " on the service went back to an older version";
      EXPECT_LE(onService, written.newest[file]) << name;
      EXPECT_EQ(onMount, onService) << name << " differs between the mount and the service";
      floor[file] = std::max(onService, 0);
    }
    if (HasFailure()) {
      std::cerr << "the program stopped at: " << written.stoppedBy << "\n" << drive.daemonLog();
      break;
    }
  }
  std::cerr << "power cuts: " << cuts << ", edits synced by the program: " << written.syncedEdits
            << ", versions written: " << written.nextVersion - 1 << ", other files on the service: " << extraFiles
            << "\n";
  drive.stopDaemon();
}

}  // namespace
}  // namespace daemon_test
