// Browsing and reading a drive through fileproviderd's mount, with ordinary
// programs, while the development service logs what the daemon asked for.
#include <sys/stat.h>

#include <random>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string sha256Of(const std::string& path) {
  const auto result = run("sha256sum < " + shellQuoted(path));
  return result.out.substr(0, 64);
}

TEST(BrowseRead, TheServiceTreeAsFoldersAndFiles) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Docs/hola.txt", "hola\n");
  const std::string blob = randomBytes(300 * 1024 + 17, 1);
  drive.writeServiceFile("Kestro/Docs/Sub carpeta/datos.bin", blob);
  drive.startDaemon();

  // The first level is the root container's children.
  EXPECT_EQ(run("ls -1 " + shellQuoted(drive.path())).out, "Kestro\n");
  EXPECT_EQ(run("ls -1 " + shellQuoted(drive.path("Kestro"))).out,
            "Biblioteca\nClientes\nDocs\nMis archivos\nProyectos\n");
  // Sizes, types and permission bits come from the items.
  EXPECT_EQ(run("stat -c '%s %F' " + shellQuoted(drive.path("Kestro/Docs/hola.txt"))).out, "5 regular file\n");
  EXPECT_EQ(run("stat -c '%F' " + shellQuoted(drive.path("Kestro/Docs/Sub carpeta"))).out, "directory\n");
  struct stat st {};
  ASSERT_EQ(::stat(drive.path("Kestro/Docs/Sub carpeta/datos.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(blob.size()));
  EXPECT_TRUE(st.st_mode & S_IRUSR);
  EXPECT_EQ(run("cd " + shellQuoted(drive.path("Kestro/Docs")) + " && find . | sort").out,
            ".\n./Sub carpeta\n./Sub carpeta/datos.bin\n./hola.txt\n");
  // Reading: the bytes of the service.
  EXPECT_EQ(run("cat " + shellQuoted(drive.path("Kestro/Docs/hola.txt"))).out, "hola\n");
  EXPECT_EQ(sha256Of(drive.path("Kestro/Docs/Sub carpeta/datos.bin")),
            sha256Of(drive.serviceRoot() + "/Kestro/Docs/Sub carpeta/datos.bin"));
  EXPECT_EQ(run("ls " + shellQuoted(drive.path("Kestro/Docs/nada.txt")) + " 2>/dev/null").status, 2);
  EXPECT_EQ(drive.stopDaemon(), 0);
  EXPECT_FALSE(isMountPoint(drive.mountPoint()));
}

TEST(BrowseRead, ATenThousandEntryFolderIsOneListingRequest) {
  MountFixture drive;
  const std::string folder = drive.serviceRoot() + "/Kestro/Grande";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 10000; ++i) std::ofstream(folder + "/f" + std::to_string(i) + ".txt") << i;
  drive.startDaemon();
  EXPECT_EQ(run("ls " + shellQuoted(drive.path("Kestro")) + " >/dev/null").status, 0);
  ASSERT_EQ(drive.control().reset(), 200);

  const auto listing = run("ls -l " + shellQuoted(drive.path("Kestro/Grande")) + " | tail -n +2 | wc -l");
  EXPECT_EQ(listing.out, "10000\n");
  EXPECT_EQ(run("stat -c %s " + shellQuoted(drive.path("Kestro/Grande/f9999.txt"))).out, "4\n");
  EXPECT_EQ(drive.requestCount("/api/desktop-drive/list", "Kestro/Grande"), 1u);
  EXPECT_EQ(drive.requestCount("/api/desktop-drive/list"), 1u);
}

TEST(BrowseRead, ASecondOpenOfAFileDownloadsNothing) {
  MountFixture drive;
  const std::string blob = randomBytes(2 * 1024 * 1024, 2);
  drive.writeServiceFile("Kestro/Docs/grande.bin", blob);
  drive.startDaemon();
  const std::string file = drive.path("Kestro/Docs/grande.bin");
  ASSERT_EQ(run("stat " + shellQuoted(file) + " >/dev/null").status, 0);
  ASSERT_EQ(drive.control().reset(), 200);

  EXPECT_EQ(readFile(file), blob);
  EXPECT_EQ(drive.requestCount("/api/desktop-drive/file-url"), 1u);
  EXPECT_EQ(drive.requestCount("/download/*"), 1u);
  ASSERT_EQ(drive.control().reset(), 200);
  EXPECT_EQ(readFile(file), blob);
  EXPECT_EQ(sha256Of(file), sha256Of(drive.serviceRoot() + "/Kestro/Docs/grande.bin"));
  EXPECT_EQ(drive.control().requests().size(), 0u);
}

// A download that takes longer than the request timeout still completes while
// its bytes keep coming at the minimum download rate (here 256 bytes a second,
// against the 500 the body comes at): only silence, or a drip slower than
// that rate, gives up.
TEST(BrowseRead, ADownloadLongerThanTheRequestTimeoutCompletesWhileItsBytesKeepComing) {
  MountFixture drive;
  const std::string text(2000, 'd');
  drive.writeServiceFile("Kestro/Docs/lento.txt", text);
  drive.startDaemon({"--request-timeout", "1", "--minimum-download-rate", "256"});
  devservice_control::Fault drip;
  drip.path = "/download/*";
  drip.status = 200;
  drip.body = text;
  drip.dripMs = 2;
  ASSERT_EQ(drive.control().setFault(drip), 200);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(readFile(drive.path("Kestro/Docs/lento.txt")), text) << drive.daemonLog();
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500)) << "the body was not dripped";
}

// A listing holding entries that cannot be directory entries of the folder:
// each is left out, and the rest of the folder lists normally.
TEST(BrowseRead, EntriesThatCannotBeDirectoryEntriesAreLeftOut) {
  MountFixture drive;
  std::filesystem::create_directories(drive.serviceRoot() + "/Kestro/Raro");
  drive.startDaemon();
  ASSERT_EQ(run("ls " + shellQuoted(drive.path("Kestro")) + " >/dev/null").status, 0);
  auto entry = [](const std::string& path, const std::string& name) {
    return R"({"path":")" + path + R"(","name":")" + name +
           R"(","type":"file","size":1,"mediaType":"text/plain","updatedAt":"2024-05-01T10:00:00Z",)"
           R"("vaultFileId":"v","vaultFileVersionId":"v1"})";
  };
  const std::vector<std::string> entries = {
      entry("Kestro/Raro/bien.txt", "bien.txt"),    // kept
      entry("Kestro/Raro/", ""),                    // empty name
      entry("Kestro/Raro/.", "."),                  // dot
      entry("Kestro/Raro/..", ".."),                // dot dot
      entry("Kestro/Raro/a/b", "a/b"),              // slash in the name
      entry("Kestro/Raro/otro.txt", "mal.txt"),     // path is not the folder plus the name
      entry("Kestro/Otra/x.txt", "x.txt"),          // another folder's entry
      entry("Kestro/Raro/bien.txt", "bien.txt"),    // identifier listed twice
      entry("Kestro/Raro/doble.txt", "doble.txt"),  // kept: first under its name
  };
  std::string body = R"({"success":true,"result":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
  body += "]}";
  ASSERT_EQ(drive.control().setFault(devservice_control::Fault::answering("/api/desktop-drive/list", 200, body)), 200);

  EXPECT_EQ(run("ls -1 " + shellQuoted(drive.path("Kestro/Raro"))).out, "bien.txt\ndoble.txt\n");
  const std::string log = drive.daemonLog();
  for (const std::string reason :
       {"empty name", "name \".\"", "name \"..\"", "name holding \"/\"", "is not the folder's path plus the name",
        "is not the folder", "identifier listed twice"}) {
    EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
  }
}

}  // namespace
}  // namespace daemon_test
