// A domain's life while the daemon runs, driven as the desktop application
// drives it: the host tool configures and clears; the registry's manager
// disconnects and reconnects (the host tool has no verb of its own for that).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "mount_fixture.h"
#include "platform/file_provider_manager.h"

namespace daemon_test {
namespace {

// Returns 0 when the file opens for reading, otherwise the errno of the failed open, so a test can
// compare the exact error.
int openError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Runs one manager call on domain d1 and blocks until its completion reports, turning an
// asynchronous call into a plain step of the test. An error fails the test with its description.
void callManager(
    const std::function<void(platform::FileProviderManager&, platform::FileProviderManager::Completion)>& call) {
  const auto manager = platform::FileProviderManager::managerForDomain({platform::DomainIdentifier{"d1"}, "Drive"});
  std::promise<std::optional<platform::Error>> done;
  // Capturing the promise by reference works because get() below keeps this frame alive until the
  // completion has set it. A second completion would throw, as a promise takes one value.
  call(*manager, [&](std::optional<platform::Error> error) { done.set_value(std::move(error)); });
  const auto error = done.get_future().get();
  ASSERT_FALSE(error) << error->description();
}

TEST(Lifecycle, ConfiguringANewDomainMountsIt) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/a.txt", "a");
  drive.startDaemon();
  // Configured only after the daemon has started, so the mount below shows that a running daemon
  // picks up a new domain.
  ASSERT_EQ(drive.hostTool({"configure", "d2", "Segunda"}, drive.sessionJson()).status, 0);
  std::string second = drive.hostTool({"status", "d2", "Segunda"}).out;
  ASSERT_FALSE(second.empty());
  // The output serves as the mount path once its final newline is dropped; pop_back needs the
  // non-empty string asserted above.
  second.pop_back();
  EXPECT_TRUE(eventually([&] { return isMountPoint(second); }, std::chrono::seconds(3))) << drive.daemonLog();
  EXPECT_EQ(run("cat " + shellQuoted(second + "/Kestro/Docs/a.txt")).out, "a");
  EXPECT_EQ(drive.stopDaemon(), 0);
  EXPECT_FALSE(isMountPoint(second));
}

TEST(Lifecycle, ClearingUnmountsAndDeletesTheStoreAndTheCache) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/a.txt", "a");
  drive.startDaemon();
  // Reading the file first fills the cache, so that its removal below has something to remove.
  ASSERT_EQ(readFile(drive.path("Kestro/Docs/a.txt")), "a");
  const std::string store = drive.home() + "/.local/state/kestro-fileproviderd/domains/d1";
  const std::string cache = drive.home() + "/.cache/kestro-fileproviderd/d1";
  ASSERT_TRUE(std::filesystem::exists(store + "/items.sqlite"));
  ASSERT_FALSE(std::filesystem::is_empty(cache));

  ASSERT_EQ(drive.hostTool({"clear", "d1", "Drive"}).status, 0);
  EXPECT_TRUE(eventually([&] { return !isMountPoint(drive.mountPoint()); }, std::chrono::seconds(3)));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(store) && !std::filesystem::exists(cache); },
                         std::chrono::seconds(3)));
}

TEST(Lifecycle, ADisconnectedDomainStaysMountedReadOnlyFromTheCacheAndResumesOnReconnect) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/leido.txt", "leido");
  drive.writeServiceFile("Kestro/Docs/otro.txt", "otro");
  drive.startDaemon();
  // Only leido.txt is read while connected. Its bytes are then in the cache, while otro.txt has
  // never been opened.
  ASSERT_EQ(readFile(drive.path("Kestro/Docs/leido.txt")), "leido");

  callManager([](auto& manager, auto done) { manager.disconnect("Mantenimiento del servicio", std::move(done)); });
  // Waits until the daemon has logged the reason before the reset, so that requests made before it
  // noticed the disconnection are not counted below.
  EXPECT_TRUE(eventually([&] { return drive.daemonLog().find("Mantenimiento del servicio") != std::string::npos; },
                         std::chrono::seconds(3)));
  ASSERT_EQ(drive.control().reset(), 200);
  EXPECT_TRUE(isMountPoint(drive.mountPoint()));
  EXPECT_EQ(readFile(drive.path("Kestro/Docs/leido.txt")), "leido");
  EXPECT_EQ(run("ls -1 " + shellQuoted(drive.path("Kestro/Docs"))).out, "leido.txt\notro.txt\n");
  // The name is still listed, but the bytes were never fetched and cannot be now, hence EIO.
  EXPECT_EQ(openError(drive.path("Kestro/Docs/otro.txt")), EIO);
  EXPECT_EQ(drive.control().requests().size(), 0u) << "a disconnected domain calls nothing";

  callManager([](auto& manager, auto done) { manager.reconnect(std::move(done)); });
  // Polls the same file that gave EIO, since the daemon may take a moment to resume.
  EXPECT_TRUE(
      eventually([&] { return readFile(drive.path("Kestro/Docs/otro.txt")) == "otro"; }, std::chrono::seconds(3)))
      << drive.daemonLog();
}

}  // namespace
}  // namespace daemon_test
