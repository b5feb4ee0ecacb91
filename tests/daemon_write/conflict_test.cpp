// Both sides of a conflict are kept: an edit made from a version the service
// no longer has leaves the service's version in the file and the local bytes
// beside it as a conflict copy, and the user is told once. A file deleted on
// the service while edited here comes back with the local bytes.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <regex>

#include "child_process.h"
#include "write_checks.h"

namespace daemon_write_test {
namespace {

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

// "YYYY-MM-DD HHMMSS" in local time, as the copy's name shows it.
std::string localStamp(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H%M%S", &local);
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

TEST(Conflict, AnEditFromAnOlderVersionKeepsBothAndNotifiesOnce) {
  RecordedNotifications notifications;
  MountFixture drive;
  drive.addEnvironment(notifications.busAddress());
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

TEST(Conflict, AFileDeletedOnTheServiceWhileEditedHereComesBackWithOurBytes) {
  MountFixture drive;
  const std::string drivePath = std::string(kMine) + "/doc.txt";
  drive.writeServiceFile(drivePath, "version comun\n");
  drive.startDaemon({"--poll-interval", "3600", "--listing-ttl", "3600"});
  const std::string file = drive.path(drivePath);
  ASSERT_EQ(readFile(file), "version comun\n") << drive.daemonLog();

  std::filesystem::remove(drive.serviceRoot() + "/" + drivePath);
  const std::string ours = "editado en este equipo\n";
  ASSERT_TRUE(rewrite(file, ours)) << std::strerror(errno) << drive.daemonLog();

  ASSERT_TRUE(serviceReaches(drive, kMine, {{"doc.txt", sha256Of(drive, ours)}}));
  EXPECT_EQ(readFile(file), ours);
  for (const auto& change : mutations(drive)) EXPECT_NE(change.kind, "delete") << describe(mutations(drive));
}

}  // namespace
}  // namespace daemon_write_test
