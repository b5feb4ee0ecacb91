// Both sides of a conflict are kept: an edit made from a version the service
// no longer has leaves the service's version in the file and the local bytes
// beside it as a conflict copy, and the user is told once. A file deleted on
// the service while edited here comes back with the local bytes. And no
// conflict where there is none: a download racing the daemon's own upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "child_process.h"
#include "write_checks.h"

namespace daemon_write_test {
namespace {

using daemon_test::occurrences;

std::string sha256Of(const MountFixture& drive, const std::string& bytes) {
  const std::string file = drive.home() + "/digest-input";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return run("sha256sum < " + shellQuoted(file)).out.substr(0, 64);
}

bool rewrite(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// The daemon's local time zone in these tests, given in its environment: two
// hours east of Greenwich, a POSIX zone that needs no zone database.
const std::string kZone = "TZ=XST-2";

// "YYYY-MM-DD HHMMSS" two hours east of Greenwich, as the copy's name shows it.
std::string localStamp(std::time_t when) {
  when += 2 * 3600;
  std::tm fields{};
  ::gmtime_r(&when, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H%M%S", &fields);
  return text;
}

// A private session bus with the recording notification service on it; the
// daemon is given its address.
class RecordedNotifications {
 public:
  RecordedNotifications() {
    const auto address = bus_.readLine();
    if (!address) {
      ADD_FAILURE() << "dbus-daemon did not start";
      return;
    }
    address_ = "DBUS_SESSION_BUS_ADDRESS=" + *address;
    recorder_.emplace(std::vector<std::string>{KESTRO_NOTIFICATION_RECORDER_PATH}, std::vector<std::string>{address_});
    EXPECT_EQ(recorder_->readLine(), std::optional<std::string>("ready"));
  }
  // The environment change that puts a child on this bus.
  const std::string& busAddress() const { return address_; }
  // The next notification ("APP<TAB>SUMMARY<TAB>BODY<TAB>TIMEOUT"), or nullopt after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    return recorder_ ? recorder_->readLine(limit) : std::nullopt;
  }

 private:
  ChildProcess bus_{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
  std::string address_;
  std::optional<ChildProcess> recorder_;
};

// Both sides kept, on the service and in the mount, and nothing left to
// send: `name` holds `theirs`, a conflict copy matching `copyName` holds
// `ours`, and the folder holds `entries` files in all.
void expectBothKept(MountFixture& drive, const std::string& name, const std::string& theirs, const std::regex& copyName,
                    const std::string& ours, std::size_t entries) {
  auto bothKept = [&](const std::map<std::string, std::string>& tree) {
    if (tree.size() != entries || !tree.contains(name) || tree.at(name) != sha256Of(drive, theirs)) return false;
    for (const auto& [leaf, digest] : tree)
      if (std::regex_match(leaf, copyName) && digest == sha256Of(drive, ours)) return true;
    return false;
  };
  const std::string folder = drive.serviceRoot() + "/" + kMine;
  EXPECT_TRUE(eventually([&] { return bothKept(treeDigests(folder)); }, kSyncLimit))
      << "the service holds\n"
      << describe(treeDigests(folder)) << "mutations:\n"
      << describe(mutations(drive)) << drive.daemonLog();
  EXPECT_TRUE(eventually([&] { return bothKept(treeDigests(drive.path(kMine))); }, kSyncLimit))
      << "the mount holds\n"
      << describe(treeDigests(drive.path(kMine))) << drive.daemonLog();
  EXPECT_TRUE(eventually([&] { return drive.pendingCount() == 0; }, kSyncLimit)) << drive.ctl({"status"}).out;
}

TEST(Conflict, AnEditFromAnOlderVersionKeepsBothAndNotifiesOnce) {
  RecordedNotifications notifications;
  MountFixture drive;
  drive.addEnvironment(notifications.busAddress());
  drive.addEnvironment(kZone);
  const std::string drivePath = std::string(kMine) + "/doc.txt";
  drive.writeServiceFile(drivePath, "version comun\n");
  // No poll and no listing refresh: the daemon learns of the service's edit only through the conflict.
  drive.startDaemon({"--poll-interval", "3600", "--listing-ttl", "3600"});
  const std::string file = drive.path(drivePath);
  ASSERT_EQ(readFile(file), "version comun\n") << drive.daemonLog();

  // Someone edits the document on the service; then this machine saves its own edit of the older version.
  const std::string theirs = "editado en el servicio\n";
  const std::string ours = "editado en este equipo\n";
  drive.writeServiceFile(drivePath, theirs);
  ASSERT_EQ(drive.control().reset(), 200);
  const std::string earliest = localStamp(std::time(nullptr));
  ASSERT_TRUE(rewrite(file, ours)) << std::strerror(errno) << drive.daemonLog();

  // The service keeps its version and gains the copy with ours.
  const std::regex copyName(R"(doc \(conflicted copy (\d{4}-\d\d-\d\d \d{6})\)\.txt)");
  std::string copy;
  const std::string folder = drive.serviceRoot() + "/" + kMine;
  const bool both = eventually(
      [&] {
        const auto tree = treeDigests(folder);
        if (tree.size() != 2 || !tree.contains("doc.txt") || tree.at("doc.txt") != sha256Of(drive, theirs))
          return false;
        for (const auto& [name, digest] : tree) {
          if (std::regex_match(name, copyName) && digest == sha256Of(drive, ours)) copy = name;
        }
        return !copy.empty();
      },
      kSyncLimit);
  ASSERT_TRUE(both) << "the service holds\n"
                    << describe(treeDigests(folder)) << "mutations:\n"
                    << describe(mutations(drive)) << drive.daemonLog();
  const std::string latest = localStamp(std::time(nullptr));
  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(copy, stamp, copyName));
  EXPECT_GE(stamp[1].str(), earliest);
  EXPECT_LE(stamp[1].str(), latest);
  ASSERT_TRUE(serviceReaches(drive, kMine, {{"doc.txt", sha256Of(drive, theirs)}, {copy, sha256Of(drive, ours)}}));

  // Never an upload that overwrote theirs: every upload of the document named
  // the version we started from; the copy went up once, as a create.
  std::size_t copyCreates = 0;
  for (const auto& change : mutations(drive)) {
    ASSERT_EQ(change.kind, "upload") << describe(mutations(drive));
    if (change.paths == std::vector<std::string>{drivePath}) {
      EXPECT_TRUE(change.base.has_value()) << "an upload without a base version overwrites:\n"
                                           << describe(mutations(drive));
    } else {
      EXPECT_EQ(change.paths, std::vector<std::string>{std::string(kMine) + "/" + copy});
      EXPECT_FALSE(change.base.has_value());
      ++copyCreates;
    }
  }
  EXPECT_EQ(copyCreates, 1u) << describe(mutations(drive));

  // The user sees both: the service's version in the file, ours beside it.
  EXPECT_TRUE(eventually([&] { return readFile(file) == theirs; }, kSyncLimit)) << "the file shows " << readFile(file);
  EXPECT_EQ(readFile(drive.path(std::string(kMine) + "/" + copy)), ours);

  // One notification, naming the document.
  const auto told = notifications.next(std::chrono::seconds(10));
  ASSERT_TRUE(told) << "no notification";
  EXPECT_NE(told->find("doc"), std::string::npos) << *told;
  EXPECT_EQ(notifications.next(std::chrono::milliseconds(0)), std::nullopt) << "a second notification";
}

// A file renamed over another here while another client changes the one it
// replaces: the service keeps its changed file, so the name is taken there
// when the move arrives. Both stay: theirs under the name, ours beside it as
// a conflict copy, on the service and in the mount alike.
TEST(Conflict, ARenameOverAFileChangedElsewhereKeepsBoth) {
  MountFixture drive;
  drive.writeServiceFile(std::string(kMine) + "/a.txt", "a comun\n");
  drive.writeServiceFile(std::string(kMine) + "/c.txt", "c de este equipo\n");
  drive.startDaemon({"--write-back-delay", "1000", "--poll-interval", "3600"});
  ASSERT_EQ(readFile(drive.path(std::string(kMine) + "/a.txt")), "a comun\n") << drive.daemonLog();

  ASSERT_EQ(
      ::rename(drive.path(std::string(kMine) + "/c.txt").c_str(), drive.path(std::string(kMine) + "/a.txt").c_str()), 0)
      << std::strerror(errno);
  const std::string theirs = "a comun\nanadido en otro equipo\n";
  drive.writeServiceFile(std::string(kMine) + "/a.txt", theirs);
  ASSERT_EQ(drive.control().reset(), 200);

  const std::regex copyName(R"(a \(conflicted copy \d{4}-\d\d-\d\d \d{6}\)\.txt)");
  expectBothKept(drive, "a.txt", theirs, copyName, "c de este equipo\n", 2);
}

// The service moved on to exactly the bytes this computer then saves (its
// own upload whose answer was lost, or the same edit made twice): no
// conflict copy of identical bytes, and the file is in step.
TEST(Conflict, AnEditTheServiceAlreadyHoldsIsNoConflict) {
  MountFixture drive;
  const std::string drivePath = std::string(kMine) + "/doc.txt";
  drive.writeServiceFile(drivePath, "version comun\n");
  drive.startDaemon({"--poll-interval", "3600", "--listing-ttl", "3600"});
  const std::string file = drive.path(drivePath);
  ASSERT_EQ(readFile(file), "version comun\n") << drive.daemonLog();

  const std::string same = "la misma edicion\n";
  drive.writeServiceFile(drivePath, same);
  ASSERT_EQ(drive.control().reset(), 200);
  ASSERT_TRUE(rewrite(file, same)) << std::strerror(errno);

  ASSERT_TRUE(eventually([&] { return drive.pendingCount() == 0; }, kSyncLimit)) << drive.ctl({"status"}).out;
  EXPECT_EQ(treeDigests(drive.serviceRoot() + "/" + kMine),
            (std::map<std::string, std::string>{{"doc.txt", sha256Of(drive, same)}}))
      << drive.daemonLog();
  EXPECT_EQ(readFile(file), same);
  EXPECT_EQ(run("ls " + shellQuoted(drive.path(kMine))).out, "doc.txt\n");
}

// A file made here under a name another computer just gave a file on the
// service, unknown to this one: the create must not overwrite theirs. Both
// stay, theirs under the name and ours as a conflict copy.
TEST(Conflict, ANewFileUnderANameTheServiceJustGaveAnotherKeepsBoth) {
  MountFixture drive;
  drive.writeServiceFile(std::string(kMine) + "/otro.txt", "o\n");
  drive.startDaemon({"--poll-interval", "3600", "--listing-ttl", "3600"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kMine))).out, "otro.txt\n") << drive.daemonLog();
  drive.writeServiceFile(std::string(kMine) + "/nuevo.txt", "de otro equipo\n");
  // The listing this computer has is older than the moment a create trusts.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  std::ofstream(drive.path(std::string(kMine) + "/nuevo.txt")) << "de este equipo\n";

  const std::regex copyName(R"(nuevo \(conflicted copy \d{4}-\d\d-\d\d \d{6}\)\.txt)");
  expectBothKept(drive, "nuevo.txt", "de otro equipo\n", copyName, "de este equipo\n", 3);
}

// A folder made here under a name another computer just gave a folder on
// the service: one folder, holding what each side put in it.
TEST(Conflict, AFolderMadeOnBothSidesBecomesOneWithEverythingInIt) {
  MountFixture drive;
  const std::string sub = std::string(kMine) + "/Informes";
  drive.writeServiceFile(std::string(kMine) + "/otro.txt", "o\n");
  drive.startDaemon({"--poll-interval", "3600", "--listing-ttl", "3600"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kMine))).out, "otro.txt\n") << drive.daemonLog();
  drive.writeServiceFile(sub + "/suyo.txt", "suyo\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(::mkdir(drive.path(sub).c_str(), 0755), 0) << std::strerror(errno);
  std::ofstream(drive.path(sub + "/mio.txt")) << "mio\n";

  const std::map<std::string, std::string> both{{"mio.txt", sha256Of(drive, "mio\n")},
                                                {"suyo.txt", sha256Of(drive, "suyo\n")}};
  EXPECT_TRUE(eventually([&] { return treeDigests(drive.serviceRoot() + "/" + sub) == both; }, kSyncLimit))
      << "the service holds\n"
      << describe(treeDigests(drive.serviceRoot() + "/" + sub)) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_TRUE(eventually([&] { return treeDigests(drive.path(sub)) == both; }, kSyncLimit))
      << "the mount holds\n"
      << describe(treeDigests(drive.path(sub))) << drive.daemonLog();
  EXPECT_EQ(run("ls " + shellQuoted(drive.path(kMine))).out, "Informes\notro.txt\n");
  EXPECT_TRUE(eventually([&] { return drive.pendingCount() == 0; }, kSyncLimit)) << drive.ctl({"status"}).out;
}

// How the local edit is made: the bytes written and what the file then holds.
struct DeletedEdit {
  const char* id;
  int flags;  // O_TRUNC or O_APPEND
  std::string written;
  std::string expected;
};

// Test names show the case's id rather than its bytes.
void PrintTo(const DeletedEdit& edit, std::ostream* out) { *out << edit.id; }

class DeletedOnTheService : public ::testing::TestWithParam<DeletedEdit> {};

TEST_P(DeletedOnTheService, AFileDeletedOnTheServiceWhileEditedHereComesBackWithOurBytes) {
  const DeletedEdit& edit = GetParam();
  MountFixture drive;
  const std::string drivePath = std::string(kMine) + "/doc.txt";
  drive.writeServiceFile(drivePath, "version comun\n");
  drive.startDaemon({"--poll-interval", "3600", "--listing-ttl", "3600"});
  const std::string file = drive.path(drivePath);
  ASSERT_EQ(readFile(file), "version comun\n") << drive.daemonLog();

  std::filesystem::remove(drive.serviceRoot() + "/" + drivePath);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | edit.flags);
  ASSERT_GE(fd, 0) << std::strerror(errno) << drive.daemonLog();
  const bool written =
      ::write(fd, edit.written.data(), edit.written.size()) == static_cast<ssize_t>(edit.written.size());
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(written) << std::strerror(errno) << drive.daemonLog();

  ASSERT_TRUE(serviceReaches(drive, kMine, {{"doc.txt", sha256Of(drive, edit.expected)}}));
  EXPECT_EQ(readFile(file), edit.expected);
  for (const auto& change : mutations(drive)) EXPECT_NE(change.kind, "delete") << describe(mutations(drive));
}

// An appended edit comes back with the bytes the file had here before it too.
INSTANTIATE_TEST_SUITE_P(Conflict, DeletedOnTheService,
                         ::testing::Values(DeletedEdit{"rewritten", O_TRUNC, "editado en este equipo\n",
                                                       "editado en este equipo\n"},
                                           DeletedEdit{"appended", O_APPEND, "editada\n", "version comun\neditada\n"}),
                         [](const ::testing::TestParamInfo<DeletedEdit>& info) { return std::string(info.param.id); });

// A download that began before the daemon's own upload and ends after it
// must not put the version before back in the store: the next edit would go
// out from that version and turn into a conflict copy of a file only this
// computer changed.
TEST(Conflicts, ADownloadBegunBeforeAnUploadDoesNotBringBackTheVersionBefore) {
  MountFixture drive;
  const std::string file = drive.path(std::string(kMine) + "/nota.txt");
  drive.writeServiceFile(std::string(kMine) + "/nota.txt", "uno\n");
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kMine)) + " >/dev/null").status, 0);
  // Changed on the service unannounced: the daemon still has the first version.
  drive.writeServiceFile(std::string(kMine) + "/nota.txt", "dos dos\n");
  devservice_control::Fault slowDownloads;
  slowDownloads.path = "/download/*";
  slowDownloads.delayMs = 6000;
  ASSERT_EQ(drive.control().setFault(slowDownloads), 200);

  // A reader asks for the first version, learns the service moved on, and
  // waits for the second one's bytes.
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    (void)readFile(file);
    readerDone = true;
  });
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& request : drive.control().requests())
          if (request.path.rfind("/download/", 0) == 0) return true;
        return false;
      },
      std::chrono::seconds(5)));
  // Meanwhile the second version arrives by a signal and an edit from it is uploaded.
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", kMine}).status, 0);
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return ::stat(file.c_str(), &st) == 0 && st.st_size == 8; }, std::chrono::seconds(3)));
  ASSERT_EQ(run("printf 'tres\n' > " + shellQuoted(file)).status, 0);
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(std::string(kMine) + "/nota.txt"), "tres\n");
  ASSERT_FALSE(readerDone.load()) << "the download ended before the upload: nothing was checked";
  reader.join();
  ASSERT_EQ(drive.control().reset(), 200);

  // The next edit goes out from the version this computer uploaded.
  ASSERT_EQ(run("printf 'cuatro\n' > " + shellQuoted(file)).status, 0);
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(std::string(kMine) + "/nota.txt"), "cuatro\n");
  EXPECT_EQ(run("ls " + shellQuoted(drive.serviceRoot() + "/" + std::string(kMine))).out, "nota.txt\n");
  EXPECT_EQ(occurrences(drive.daemonLog(), "notification: "), 0u) << drive.daemonLog();
}

}  // namespace
}  // namespace daemon_write_test
