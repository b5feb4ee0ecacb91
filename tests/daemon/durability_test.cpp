// Edits survive what can happen to the daemon and the service: a kill while
// an upload is under way, and an outage of the service.
#include <cstring>
#include <random>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

const std::string kFolder = "Kestro/Mis archivos";

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string sha256Of(const std::string& path) { return run("sha256sum < " + shellQuoted(path)).out.substr(0, 64); }

TEST(Durability, AKillDuringAStalledUploadEndsWithTheExactBytesOnTheService) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  devservice_control::Fault stall;
  stall.path = "/api/desktop-drive/file";
  stall.delayMs = 4000;
  stall.count = 1;
  ASSERT_EQ(drive.control().setFault(stall), 200);
  const std::string bytes = randomBytes(2 * 1024 * 1024 + 5, 7);
  const std::string local = drive.home() + "/source.bin";
  std::ofstream(local, std::ios::binary) << bytes;
  ASSERT_EQ(run("cp " + shellQuoted(local) + " " + shellQuoted(drive.path(kFolder + "/datos.bin"))).status, 0);
  // The upload is under way (stalled by the service) when the daemon dies.
  ASSERT_TRUE(eventually([&] { return drive.ctl({"status"}).out.find("\"upload\"") != std::string::npos; },
                         std::chrono::seconds(10)));
  drive.killDaemon();
  drive.startDaemon({"--write-back-delay", "0"});
  const std::string onService = drive.serviceRoot() + "/" + kFolder + "/datos.bin";
  // Never an empty or partial file on the service: absent, or the whole.
  bool onlyWhole = true;
  EXPECT_TRUE(eventually(
      [&] {
        if (!std::filesystem::exists(onService)) return false;
        const auto size = std::filesystem::file_size(onService);
        if (size != bytes.size()) {
          onlyWhole = false;
          return false;
        }
        return drive.pendingCount() == 0;
      },
      std::chrono::seconds(30)))
      << drive.daemonLog();
  EXPECT_TRUE(onlyWhole);
  EXPECT_EQ(sha256Of(onService), sha256Of(local));
  EXPECT_EQ(sha256Of(drive.path(kFolder + "/datos.bin")), sha256Of(local));
}

TEST(Durability, AClosedEditSurvivesAKillWhileAnotherWriterKeepsTheFileOpen) {
  MountFixture drive;
  drive.writeServiceFile(kFolder + "/doc.txt", "viejo\n");
  drive.startDaemon({"--write-back-delay", "60000"});
  const std::string doc = drive.path(kFolder + "/doc.txt");
  ASSERT_EQ(readFile(doc), "viejo\n");
  // Another program keeps the file open for writing; ours saves and closes.
  const int holder = ::open(doc.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(run("printf 'nuevo\\n' > " + shellQuoted(doc)).status, 0);
  drive.killDaemon();
  ::close(holder);
  drive.startDaemon({"--write-back-delay", "0"});
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(kFolder + "/doc.txt"), "nuevo\n");
  EXPECT_EQ(readFile(doc), "nuevo\n");
}

TEST(Durability, ChangesMadeDuringAnOutageAllArriveWhenTheServiceIsBack) {
  MountFixture drive;
  drive.writeServiceFile(kFolder + "/editado.txt", "antes\n");
  drive.writeServiceFile(kFolder + "/borrado.txt", "borrar\n");
  drive.writeServiceFile(kFolder + "/viejo.txt", "renombrar\n");
  drive.writeServiceFile(kFolder + "/Carpeta/dentro.txt", "dentro\n");
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(run("ls -R " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  ASSERT_EQ(readFile(drive.path(kFolder + "/editado.txt")), "antes\n");
  // Every request the daemon makes is dropped without an answer.
  devservice_control::Fault outage = devservice_control::Fault::dropping("/api/*");
  outage.count = 100000;
  ASSERT_EQ(drive.control().setFault(outage), 200);
  const std::string commands =
      "printf 'despues\\n' >> editado.txt && rm borrado.txt && mv viejo.txt nuevo.txt && mkdir Nueva && "
      "printf 'creado\\n' > Nueva/creado.txt && mv Carpeta/dentro.txt Nueva/ && rmdir Carpeta && "
      "printf 'otro\\n' > otro.txt";
  ASSERT_EQ(run("cd " + shellQuoted(drive.path(kFolder)) + " && " + commands).status, 0);
  const std::string digests = "find . -type f | sort | xargs -d '\\n' sha256sum";
  const std::string listing = "find . | sort";
  const std::string localListing = run("cd " + shellQuoted(drive.path(kFolder)) + " && " + listing).out;
  EXPECT_EQ(localListing,
            ".\n./Nueva\n./Nueva/creado.txt\n./Nueva/dentro.txt\n./editado.txt\n./nuevo.txt\n./otro.txt\n");
  EXPECT_GT(drive.pendingCount(), 0);
  ASSERT_EQ(drive.control().reset(), 200);
  EXPECT_TRUE(drive.uploadsDone(std::chrono::seconds(60))) << drive.ctl({"status"}).out;
  EXPECT_EQ(run("cd " + shellQuoted(drive.serviceRoot() + "/" + kFolder) + " && " + listing).out, localListing);
  EXPECT_EQ(run("cd " + shellQuoted(drive.path(kFolder)) + " && " + listing).out, localListing);
  // Every file readable locally, the same bytes as on the service.
  const std::string localTree = run("cd " + shellQuoted(drive.path(kFolder)) + " && " + digests).out;
  EXPECT_EQ(run("cd " + shellQuoted(drive.serviceRoot() + "/" + kFolder) + " && " + digests).out, localTree);
  EXPECT_EQ(drive.serviceFile(kFolder + "/editado.txt"), "antes\ndespues\n");
  if (HasFailure()) std::cerr << drive.daemonLog();
}

TEST(Durability, ClearingTheDomainPutsUnsentEditsInTheRecoveryFolder) {
  MountFixture drive;
  drive.writeServiceFile(kFolder + "/editado.txt", "antes\n");
  drive.startDaemon({"--write-back-delay", "600000"});
  ASSERT_EQ(readFile(drive.path(kFolder + "/editado.txt")), "antes\n");
  ASSERT_EQ(run("cd " + shellQuoted(drive.path(kFolder)) +
                " && printf 'nuevo\\n' > nuevo.txt && printf 'despues\\n' >> editado.txt")
                .status,
            0);
  ASSERT_EQ(drive.pendingCount(), 2);
  // The host tool's own clean-up of the mount folder may race the unmount;
  // what matters here is the daemon's side.
  (void)drive.hostTool({"clear", drive.domain(), "Drive"});
  const std::string root = drive.home() + "/.local/share/Kestro Recovery/Drive";
  auto recovered = [&](const std::string& name) {
    return run("find " + shellQuoted(root) + " -path '*/" + kFolder + "/" + name + "' -type f | head -1").out;
  };
  EXPECT_TRUE(eventually([&] { return !recovered("nuevo.txt").empty() && !recovered("editado.txt").empty(); },
                         std::chrono::seconds(10)))
      << drive.daemonLog();
  auto bytes = [&](const std::string& name) {
    std::string path = recovered(name);
    if (!path.empty()) path.pop_back();
    return readFile(path);
  };
  EXPECT_EQ(bytes("nuevo.txt"), "nuevo\n");
  EXPECT_EQ(bytes("editado.txt"), "antes\ndespues\n");
  EXPECT_NE(drive.daemonLog().find("notification: "), std::string::npos);
  // Nothing reached the service.
  EXPECT_EQ(drive.serviceFile(kFolder + "/editado.txt"), "antes\n");
  EXPECT_FALSE(std::filesystem::exists(drive.serviceRoot() + "/" + kFolder + "/nuevo.txt"));
}

// A program still writing when the domain is cleared: from the moment the
// removal begins its writes are refused (EROFS), and what it had written
// when it closes, during the unmount, reaches the recovery folder with the
// rest, never deleted with the store.
TEST(Durability, AFileClosedWhileTheDomainIsRemovedReachesTheRecoveryFolder) {
  MountFixture drive;
  drive.writeServiceFile(kFolder + "/abierto.txt", "antes\n");
  drive.startDaemon({"--write-back-delay", "600000"});
  const std::string file = drive.path(kFolder + "/abierto.txt");
  ASSERT_EQ(readFile(file), "antes\n");
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "despues\n", 8), 8);

  (void)drive.hostTool({"clear", drive.domain(), "Drive"});
  ASSERT_TRUE(
      eventually([&] { return drive.daemonLog().find("being removed") != std::string::npos; }, std::chrono::seconds(5)))
      << drive.daemonLog();
  errno = 0;
  EXPECT_EQ(::write(fd, "tarde\n", 6), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::close(fd), 0);

  const std::string root = drive.home() + "/.local/share/Kestro Recovery/Drive";
  auto recovered = [&] {
    std::string found =
        run("find " + shellQuoted(root) + " -path '*/" + kFolder + "/abierto.txt' -type f | head -1").out;
    if (!found.empty()) found.pop_back();
    return found;
  };
  EXPECT_TRUE(eventually([&] { return !recovered().empty(); }, std::chrono::seconds(10))) << drive.daemonLog();
  EXPECT_EQ(readFile(recovered()), "antes\ndespues\n");
  EXPECT_EQ(drive.serviceFile(kFolder + "/abierto.txt"), "antes\n");
}

// A folder deleted on the service while edits inside it wait to be sent:
// the folder goes from the mount, and the edits go to the recovery folder
// with a notification and an entry in status, never silently away.
TEST(Durability, EditsInAFolderDeletedOnTheServiceGoToTheRecoveryFolder) {
  MountFixture drive;
  const std::string sub = kFolder + "/Informes";
  drive.writeServiceFile(sub + "/editado.txt", "antes\n");
  drive.writeServiceFile(sub + "/intacto.txt", "intacto\n");
  drive.startDaemon({"--write-back-delay", "600000"});
  ASSERT_EQ(readFile(drive.path(sub + "/editado.txt")), "antes\n");
  ASSERT_EQ(run("cd " + shellQuoted(drive.path(sub)) +
                " && mkdir anexos && printf 'nuevo\\n' > anexos/nuevo.txt && printf 'despues\\n' >> editado.txt"
                " && printf 'candado' > .~lock.editado.txt#")
                .status,
            0);
  // The new folder goes at once; the two files wait for the write-back delay.
  ASSERT_TRUE(eventually([&] { return drive.pendingCount() == 2; }, std::chrono::seconds(5)));

  std::filesystem::remove_all(drive.serviceRoot() + "/" + sub);
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", kFolder}).status, 0);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(drive.path(sub)); }, std::chrono::seconds(5)))
      << drive.daemonLog();

  const std::string root = drive.home() + "/.local/share/Kestro Recovery/Drive";
  auto recovered = [&](const std::string& path) {
    std::string found =
        run("find " + shellQuoted(root) + " -path " + shellQuoted("*/" + sub + "/" + path) + " -type f | head -1").out;
    if (!found.empty()) found.pop_back();
    return found;
  };
  // The edits are put away just after the folder goes from the mount (the
  // kernel hears of the removal from another thread).
  const std::string notified = "notification: Drive: 2 edit(s) not yet on the service were in a folder deleted there";
  EXPECT_TRUE(
      eventually([&] { return drive.daemonLog().find(notified) != std::string::npos; }, std::chrono::seconds(5)))
      << drive.daemonLog();
  EXPECT_EQ(readFile(recovered("editado.txt")), "antes\ndespues\n") << drive.daemonLog();
  EXPECT_EQ(readFile(recovered("anexos/nuevo.txt")), "nuevo\n");
  // Neither a file nobody edited nor a program's lock file is put away.
  EXPECT_EQ(recovered("intacto.txt"), "");
  EXPECT_EQ(recovered(".~lock.editado.txt#"), "");
  EXPECT_EQ(drive.pendingCount(), 0);
  EXPECT_NE(drive.ctl({"status"}).out.find("were in a folder deleted there"), std::string::npos);
  // The service keeps the deletion: nothing came back.
  EXPECT_FALSE(std::filesystem::exists(drive.serviceRoot() + "/" + sub));
  // Put away once: a restart finds nothing left to move.
  ASSERT_EQ(drive.stopDaemon(), 0);
  drive.startDaemon({"--write-back-delay", "600000"});
  EXPECT_EQ(run("find " + shellQuoted(root) + " -type f | wc -l").out, "2\n");
}

}  // namespace
}  // namespace daemon_test
