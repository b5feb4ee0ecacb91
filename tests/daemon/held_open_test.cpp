// A file held open for writing while another computer changes or deletes it
// (or a folder above it): whatever the service does meanwhile, the bytes the
// program closes are kept (in the file, in a conflict copy beside it, or in
// the recovery folder) and the other computer's version is never overwritten
// in silence. And what the service did is not forgotten when the program
// wrote nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "write_checks.h"

namespace daemon_write_test {
namespace {

const std::string kDoc = std::string(kMine) + "/doc.txt";

// Every file's contents below `folder` on the service.
std::multiset<std::string> serviceContents(const MountFixture& drive, const std::string& folder) {
  std::multiset<std::string> contents;
  const std::string root = drive.serviceRoot() + "/" + folder;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == ".devservice" || name.rfind(".kestro-upload-", 0) == 0) continue;
    if (entry.path().string().find("/.devservice/") != std::string::npos) continue;
    if (entry.is_regular_file()) contents.insert(readFile(entry.path().string()));
  }
  return contents;
}

// The daemon asked the service for `folder`'s changes (or listing) after the
// signal, and had a moment to take the answer in.
void signalAndWait(MountFixture& drive, const std::string& folder) {
  ASSERT_EQ(drive.control().reset(), 200);
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", folder}).status, 0);
  ASSERT_TRUE(eventually([&] { return drive.requestCount("/api/desktop-drive/list") > 0; }, std::chrono::seconds(10)))
      << drive.daemonLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

struct Writer {
  int fd = -1;
  explicit Writer(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC)) {}
  bool write(const std::string& bytes) const {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  int close() {
    const int rc = ::close(fd);
    fd = -1;
    return rc;
  }
  ~Writer() {
    if (fd >= 0) ::close(fd);
  }
};

const std::vector<std::string> kQuiet = {"--poll-interval",    "3600", "--listing-ttl", "3600",
                                         "--write-back-delay", "200"};

// Another computer saves a new version while this one holds the file open:
// the close keeps both, the other version in the file and ours beside it.
TEST(HeldOpen, AVersionSavedElsewhereWhileOpenHereIsKeptBesideOurs) {
  MountFixture drive;
  drive.writeServiceFile(kDoc, "version comun\n");
  drive.startDaemon(kQuiet);
  ASSERT_EQ(readFile(drive.path(kDoc)), "version comun\n") << drive.daemonLog();

  // Opened as an editor that rewrites in place does: no truncation at the
  // open, the new bytes over the old, then the file cut to their length.
  Writer writer(drive.path(kDoc), O_WRONLY);
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  drive.writeServiceFile(kDoc, "theirs, version two\n");
  signalAndWait(drive, kMine);
  ASSERT_TRUE(writer.write("mine\n"));
  ASSERT_EQ(::ftruncate(writer.fd, 5), 0);
  ASSERT_EQ(writer.close(), 0);

  const std::multiset<std::string> both{"theirs, version two\n", "mine\n"};
  EXPECT_TRUE(eventually([&] { return serviceContents(drive, kMine) == both; }, kSyncLimit)) << drive.daemonLog();
  EXPECT_TRUE(eventually([&] { return daemonIdle(drive); }, kSyncLimit)) << drive.ctl({"status"}).out;
  EXPECT_EQ(serviceContents(drive, kMine), both);
  EXPECT_EQ(drive.serviceFile(kDoc), "theirs, version two\n");
}

// Deleted on the service while open here: the close brings it back with our bytes.
TEST(HeldOpen, AFileDeletedElsewhereWhileOpenHereComesBackWithWhatWasClosed) {
  MountFixture drive;
  drive.writeServiceFile(kDoc, "version comun\n");
  drive.startDaemon(kQuiet);
  ASSERT_EQ(readFile(drive.path(kDoc)), "version comun\n") << drive.daemonLog();

  Writer writer(drive.path(kDoc), O_WRONLY | O_APPEND);
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  std::filesystem::remove(drive.serviceRoot() + "/" + kDoc);
  signalAndWait(drive, kMine);
  ASSERT_TRUE(writer.write("mine\n"));
  ASSERT_EQ(writer.close(), 0);

  EXPECT_TRUE(eventually([&] { return drive.serviceFile(kDoc) == "version comun\nmine\n"; }, kSyncLimit))
      << drive.daemonLog();
  EXPECT_TRUE(eventually([&] { return daemonIdle(drive); }, kSyncLimit)) << drive.ctl({"status"}).out;
  EXPECT_EQ(serviceContents(drive, kMine), std::multiset<std::string>{"version comun\nmine\n"});
  EXPECT_EQ(readFile(drive.path(kDoc)), "version comun\nmine\n");
}

// The folder holding the file is deleted on the service while the file is
// open here: the folder goes, and what the program closes goes to the
// recovery folder with a notice.
TEST(HeldOpen, AFileWhoseFolderIsDeletedElsewhereWhileOpenGoesToTheRecoveryFolder) {
  MountFixture drive;
  const std::string sub = std::string(kMine) + "/Informes";
  drive.writeServiceFile(sub + "/doc.txt", "version comun\n");
  drive.startDaemon(kQuiet);
  ASSERT_EQ(readFile(drive.path(sub + "/doc.txt")), "version comun\n") << drive.daemonLog();

  Writer writer(drive.path(sub + "/doc.txt"), O_WRONLY | O_APPEND);
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  std::filesystem::remove_all(drive.serviceRoot() + "/" + sub);
  signalAndWait(drive, kMine);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(drive.path(sub)); }, std::chrono::seconds(5)));
  ASSERT_TRUE(writer.write("mine\n"));
  ASSERT_EQ(writer.close(), 0);

  const std::string root = drive.home() + "/.local/share/Kestro Recovery/Drive";
  auto recovered = [&] {
    std::string found =
        run("find " + shellQuoted(root) + " -path " + shellQuoted("*/" + sub + "/doc.txt") + " -type f | head -1").out;
    if (!found.empty()) found.pop_back();
    return found;
  };
  EXPECT_TRUE(eventually([&] { return !recovered().empty(); }, std::chrono::seconds(10))) << drive.daemonLog();
  EXPECT_EQ(readFile(recovered()), "version comun\nmine\n");
  EXPECT_NE(drive.daemonLog().find("were in a folder deleted there"), std::string::npos) << drive.daemonLog();
  // The service keeps the deletion.
  EXPECT_FALSE(std::filesystem::exists(drive.serviceRoot() + "/" + sub));
}

// Moved out of its folder here while open, and the folder deleted on the
// service before the move arrived: the service refuses to move what it no
// longer has, and the file comes back as new under its new name with every
// byte the program closed.
TEST(HeldOpen, AFileMovedOutOfAFolderDeletedElsewhereComesBackAtItsNewName) {
  MountFixture drive;
  const std::string sub = std::string(kMine) + "/Informes";
  const std::string moved = std::string(kMine) + "/movido.txt";
  drive.writeServiceFile(sub + "/doc.txt", "version comun\n");
  drive.startDaemon(kQuiet);
  ASSERT_EQ(readFile(drive.path(sub + "/doc.txt")), "version comun\n") << drive.daemonLog();

  Writer writer(drive.path(sub + "/doc.txt"), O_WRONLY | O_APPEND);
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  ASSERT_EQ(::rename(drive.path(sub + "/doc.txt").c_str(), drive.path(moved).c_str()), 0) << std::strerror(errno);
  std::filesystem::remove_all(drive.serviceRoot() + "/" + sub);
  ASSERT_TRUE(writer.write("mine\n"));
  ASSERT_EQ(writer.close(), 0);

  EXPECT_TRUE(eventually([&] { return drive.serviceFile(moved) == "version comun\nmine\n"; }, kSyncLimit))
      << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_TRUE(eventually([&] { return daemonIdle(drive); }, kSyncLimit)) << drive.ctl({"status"}).out;
  EXPECT_EQ(readFile(drive.path(moved)), "version comun\nmine\n");
}

// A program opened the file for writing and wrote nothing while the service
// moved on: once it closed, the next look at the folder shows the service's
// version (the change waited, it was not dropped).
TEST(HeldOpen, AChangeThatWaitedForAWriterWhoWroteNothingIsTakenAfterwards) {
  MountFixture drive;
  drive.writeServiceFile(kDoc, "version comun\n");
  drive.startDaemon(kQuiet);
  ASSERT_EQ(readFile(drive.path(kDoc)), "version comun\n") << drive.daemonLog();

  Writer writer(drive.path(kDoc), O_WRONLY);
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  drive.writeServiceFile(kDoc, "theirs, version two\n");
  signalAndWait(drive, kMine);
  ASSERT_EQ(writer.close(), 0);

  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", kMine}).status, 0);
  EXPECT_TRUE(
      eventually([&] { return readFile(drive.path(kDoc)) == "theirs, version two\n"; }, std::chrono::seconds(10)))
      << drive.daemonLog();
  EXPECT_EQ(serviceContents(drive, kMine), std::multiset<std::string>{"theirs, version two\n"});
}

// The service refuses an upload as made from an older version while a
// program holds the file open again: nothing is settled until it closes,
// and then both sides are kept with every byte it closed.
TEST(HeldOpen, AConflictFoundWhileTheFileIsOpenWaitsForItsClose) {
  MountFixture drive;
  drive.writeServiceFile(kDoc, "version comun\n");
  drive.startDaemon({"--poll-interval", "3600", "--listing-ttl", "3600", "--write-back-delay", "0"});
  ASSERT_EQ(readFile(drive.path(kDoc)), "version comun\n") << drive.daemonLog();
  // Changed on the service unannounced; our first upload takes a while to be refused.
  drive.writeServiceFile(kDoc, "theirs, version two\n");
  devservice_control::Fault slowUpload;
  slowUpload.path = "/api/desktop-drive/file";
  slowUpload.delayMs = 3000;
  ASSERT_EQ(drive.control().setFault(slowUpload), 200);

  ASSERT_EQ(run("printf 'mine one\\n' > " + shellQuoted(drive.path(kDoc))).status, 0);
  ASSERT_TRUE(eventually([&] { return drive.requestCount("/api/desktop-drive/file") > 0; }, std::chrono::seconds(10)));
  Writer writer(drive.path(kDoc), O_WRONLY | O_APPEND);
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  // The refusal comes while the file is open.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  ASSERT_TRUE(writer.write("mine two\n"));
  ASSERT_EQ(writer.close(), 0);

  const std::multiset<std::string> both{"theirs, version two\n", "mine one\nmine two\n"};
  EXPECT_TRUE(eventually([&] { return serviceContents(drive, kMine) == both; }, kSyncLimit)) << drive.daemonLog();
  EXPECT_TRUE(eventually([&] { return daemonIdle(drive); }, kSyncLimit)) << drive.ctl({"status"}).out;
  EXPECT_EQ(serviceContents(drive, kMine), both) << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(kDoc), "theirs, version two\n");
}

}  // namespace
}  // namespace daemon_write_test
