// What a user meets when things go wrong: a restart with the service gone, the
// service refusing connections, a session the service no longer accepts, a
// folder deleted on the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

std::string listing(const std::string& folder) { return run("ls -1 " + shellQuoted(folder) + " 2>&1").out; }

// errno of open(2) for reading, or 0 when it opened.
int openError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

TEST(Restart, AFolderListedBeforeARestartListsAgainWithTheServiceStopped) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/a.txt", "contenido a");
  drive.writeServiceFile("Kestro/Docs/b.txt", "contenido b");
  drive.startDaemon();
  ASSERT_EQ(listing(drive.path("Kestro/Docs")), "a.txt\nb.txt\n");
  ASSERT_EQ(readFile(drive.path("Kestro/Docs/a.txt")), "contenido a");
  EXPECT_EQ(drive.stopDaemon(), 0);

  drive.service().stop();
  drive.startDaemon({"--listing-ttl", "1"});
  EXPECT_EQ(listing(drive.path("Kestro/Docs")), "a.txt\nb.txt\n");
  EXPECT_EQ(run("stat -c %s " + shellQuoted(drive.path("Kestro/Docs/b.txt"))).out, "11\n");
  EXPECT_EQ(readFile(drive.path("Kestro/Docs/a.txt")), "contenido a");
}

TEST(Failures, WithTheServiceUnreachableCachedThingsWorkAndAnUncachedOpenFailsPromptly) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/leido.txt", "ya leido");
  drive.writeServiceFile("Kestro/Docs/nunca.txt", "nunca leido");
  drive.startDaemon({"--listing-ttl", "1"});
  ASSERT_EQ(readFile(drive.path("Kestro/Docs/leido.txt")), "ya leido");
  drive.service().stop();  // connections are refused from now on

  EXPECT_EQ(listing(drive.path("Kestro/Docs")), "leido.txt\nnunca.txt\n");
  EXPECT_EQ(readFile(drive.path("Kestro/Docs/leido.txt")), "ya leido");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(openError(drive.path("Kestro/Docs/nunca.txt")), EIO);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A folder never listed cannot be listed now.
  EXPECT_NE(run("ls " + shellQuoted(drive.path("Kestro/Proyectos")) + " 2>/dev/null").status, 0);
}

TEST(Failures, ASessionTheServiceRefusesIsPermissionDeniedWithoutARetryStorm) {
  MountFixture drive;
  drive.configure("not-the-token");
  drive.startDaemon();
  ASSERT_EQ(drive.control().reset(), 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(openError(drive.path("Kestro")), EACCES) << i;
  EXPECT_EQ(drive.requestCount("/api/desktop-drive/list"), 1u);
  EXPECT_NE(drive.daemonLog().find("does not accept the session"), std::string::npos);
}

TEST(Failures, AFolderGoneOnTheServiceIsForgotten) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/Sub/x.txt", "x");
  drive.startDaemon({"--listing-ttl", "1"});
  ASSERT_EQ(listing(drive.path("Kestro/Docs/Sub")), "x.txt\n");
  std::filesystem::remove_all(drive.serviceRoot() + "/Kestro/Docs/Sub");

  // The kernel hears of the removal a moment after the store (its entries are
  // dropped from the notifier's thread): the folder and the file below it go
  // together within the wait.
  struct stat st {};
  EXPECT_TRUE(eventually(
      [&] {
        return openError(drive.path("Kestro/Docs/Sub")) == ENOENT &&
               ::stat(drive.path("Kestro/Docs/Sub/x.txt").c_str(), &st) != 0;
      },
      std::chrono::seconds(4)))
      << drive.daemonLog();
  EXPECT_EQ(listing(drive.path("Kestro/Docs")), "");
}

}  // namespace
}  // namespace daemon_test
