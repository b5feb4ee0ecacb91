// Conflicts keep both sides: an edit made from a version the service no
// longer has leaves the service's version in the file and the local bytes
// in a conflict copy beside it; an edit of a file deleted on the service
// brings it back with the local bytes.
#include <atomic>
#include <thread>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

const std::string kFolder = "Kestro/Mis archivos";

TEST(Conflicts, AnEditFromAnOlderVersionKeepsBothVersions) {
  MountFixture drive;
  drive.writeServiceFile(kFolder + "/informe.txt", "primera\n");
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(readFile(drive.path(kFolder + "/informe.txt")), "primera\n");
  // Another client changes the file on the service; the local edit starts
  // from the version read before.
  drive.writeServiceFile(kFolder + "/informe.txt", "del servicio\n");
  ASSERT_EQ(run("printf 'local\\n' > " + shellQuoted(drive.path(kFolder + "/informe.txt"))).status, 0);
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();

  const std::string copies = "ls " + shellQuoted(drive.serviceRoot() + "/" + kFolder) +
                             " | grep -E '^informe \\(conflicted copy [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}\\)\\.txt$'";
  const std::string copy = run(copies).out;
  ASSERT_FALSE(copy.empty()) << run("ls " + shellQuoted(drive.serviceRoot() + "/" + kFolder)).out;
  const std::string copyName = copy.substr(0, copy.size() - 1);
  EXPECT_EQ(drive.serviceFile(kFolder + "/informe.txt"), "del servicio\n");
  EXPECT_EQ(drive.serviceFile(kFolder + "/" + copyName), "local\n");
  // The user sees both, with the same bytes.
  EXPECT_EQ(readFile(drive.path(kFolder + "/informe.txt")), "del servicio\n");
  EXPECT_EQ(readFile(drive.path(kFolder + "/" + copyName)), "local\n");
  EXPECT_EQ(occurrences(drive.daemonLog(), "notification: "), 1u) << drive.daemonLog();
}

TEST(Conflicts, AnEditOfAFileDeletedOnTheServiceBringsItBack) {
  MountFixture drive;
  drive.writeServiceFile(kFolder + "/nota.txt", "antes\n");
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(readFile(drive.path(kFolder + "/nota.txt")), "antes\n");
  std::filesystem::remove(drive.serviceRoot() + "/" + kFolder + "/nota.txt");
  ASSERT_EQ(run("printf 'editada\\n' >> " + shellQuoted(drive.path(kFolder + "/nota.txt"))).status, 0);
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(kFolder + "/nota.txt"), "antes\neditada\n");
  EXPECT_EQ(readFile(drive.path(kFolder + "/nota.txt")), "antes\neditada\n");
}

// A download that began before the daemon's own upload and ends after it
// must not put the version before back in the store: the next edit would go
// out from that version and turn into a conflict copy of a file only this
// computer changed.
TEST(Conflicts, ADownloadBegunBeforeAnUploadDoesNotBringBackTheVersionBefore) {
  MountFixture drive;
  const std::string file = drive.path(kFolder + "/nota.txt");
  drive.writeServiceFile(kFolder + "/nota.txt", "uno\n");
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(run("ls " + shellQuoted(drive.path(kFolder)) + " >/dev/null").status, 0);
  // Changed on the service unannounced: the daemon still has the first version.
  drive.writeServiceFile(kFolder + "/nota.txt", "dos dos\n");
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
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", kFolder}).status, 0);
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return ::stat(file.c_str(), &st) == 0 && st.st_size == 8; }, std::chrono::seconds(3)));
  ASSERT_EQ(run("printf 'tres\n' > " + shellQuoted(file)).status, 0);
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(kFolder + "/nota.txt"), "tres\n");
  ASSERT_FALSE(readerDone.load()) << "the download ended before the upload: nothing was checked";
  reader.join();
  ASSERT_EQ(drive.control().reset(), 200);

  // The next edit goes out from the version this computer uploaded.
  ASSERT_EQ(run("printf 'cuatro\n' > " + shellQuoted(file)).status, 0);
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(kFolder + "/nota.txt"), "cuatro\n");
  EXPECT_EQ(run("ls " + shellQuoted(drive.serviceRoot() + "/" + kFolder)).out, "nota.txt\n");
  EXPECT_EQ(occurrences(drive.daemonLog(), "notification: "), 0u) << drive.daemonLog();
}

}  // namespace
}  // namespace daemon_test
