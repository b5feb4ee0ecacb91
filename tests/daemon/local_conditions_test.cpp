// fileproviderd under bad local conditions: links planted in place of its own
// folders, folders other users could read, a domain identifier too long for a
// folder name, names that are not text or that the service refuses, and a
// file larger than the whole content cache.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "forgetful_mount.h"
#include "mount_fixture.h"

namespace daemon_test {
namespace {

std::string stateFolder(const MountFixture& drive) { return drive.home() + "/.local/state/kestro-fileproviderd"; }
std::string cacheFolder(const MountFixture& drive) { return drive.home() + "/.cache/kestro-fileproviderd"; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A second domain beside the fixture's, configured as the desktop application would.
void addDomain(MountFixture& drive, const std::string& identifier, const std::string& displayName) {
  const auto result = drive.hostTool({"configure", identifier, displayName}, drive.sessionJson());
  ASSERT_EQ(result.status, 0) << "configure " << identifier;
}

// The registry file of the temporary home (the host tool writes it).
std::string registryFile(const MountFixture& drive) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(drive.home() + "/.local/state")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = readFile(entry.path().string());
    if (text.find("\"identifier\":\"d1\"") != std::string::npos &&
        text.find("\"userVisibleRoot\"") != std::string::npos)
      return entry.path().string();
  }
  return {};
}

int errnoOf(int result) { return result == 0 ? 0 : errno; }

TEST(LocalConditions, ALinkInPlaceOfADomainsFolderFailsThatDomainAndItsTargetIsLeftAlone) {
  const struct {
    const char* folder;
    std::string (*path)(const MountFixture&);
  } cases[] = {
      {"store", [](const MountFixture& d) { return stateFolder(d) + "/domains/d2"; }},
      {"staging", [](const MountFixture& d) { return stateFolder(d) + "/domains/d2/staged"; }},
      {"cache", [](const MountFixture& d) { return cacheFolder(d) + "/d2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    MountFixture drive;
    drive.writeServiceFile("Kestro/Mis archivos/a.txt", "a");
    addDomain(drive, "d2", "Other");
    // Another user's folder, as a planted link's target would be: a file in it, its own bits.
    const std::string target = drive.home() + "/someone-elses";
    std::filesystem::create_directories(target);
    std::ofstream(target + "/keep.txt") << "keep";
    ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
    const std::string link = c.path(drive);
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    drive.startDaemon();
    // The other domain is served.
    EXPECT_EQ(readFile(drive.path("Kestro/Mis archivos/a.txt")), "a");
    // The link is refused with a line saying so, and shown in status.
    EXPECT_TRUE(eventually([&] { return drive.daemonLog().find("symbolic link") != std::string::npos; },
                           std::chrono::seconds(5)))
        << drive.daemonLog();
    const auto status = drive.ctl({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find(R"({"identifier":"d2","state":"failed")"), std::string::npos) << status.out;
    // Nothing was followed: the target keeps its file, its bits and nothing more.
    EXPECT_EQ(readFile(target + "/keep.txt"), "keep");
    EXPECT_EQ(modeOf(target), 0755u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(target)) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

TEST(LocalConditions, TheDaemonsFoldersAreOwnerOnlyAlsoWhenTheyExistedWider) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Mis archivos/a.txt", "a");
  for (const auto& folder : {stateFolder(drive), cacheFolder(drive)}) {
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  drive.startDaemon();
  EXPECT_EQ(readFile(drive.path("Kestro/Mis archivos/a.txt")), "a");
  for (const auto& folder : {stateFolder(drive), stateFolder(drive) + "/domains", stateFolder(drive) + "/domains/d1",
                             stateFolder(drive) + "/domains/d1/staged", cacheFolder(drive), cacheFolder(drive) + "/d1"})
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
}

TEST(LocalConditions, AnIdentifierTooLongForAFolderIsRefusedAtConfigureAndFailsAloneInTheDaemon) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Mis archivos/a.txt", "a");
  std::string accented;
  for (int i = 0; i < 78; ++i) accented += "\xC3\xA9";
  for (const std::string& identifier : {std::string(100, '+'), accented}) {
    const auto configured = drive.hostTool({"configure", identifier, "Long"}, drive.sessionJson());
    EXPECT_NE(configured.status, 0) << identifier.size() << " bytes";
  }
  // One a host tool let through before: the daemon serves the other domain
  // and shows this one as failed.
  addDomain(drive, "d2", "Other");
  const std::string registry = registryFile(drive);
  ASSERT_FALSE(registry.empty());
  std::string text = readFile(registry);
  const auto at = text.find("\"identifier\":\"d2\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, std::string("\"identifier\":\"d2\"").size(), "\"identifier\":\"" + std::string(100, '+') + "\"");
  std::ofstream(registry, std::ios::trunc) << text;

  drive.startDaemon();
  EXPECT_EQ(readFile(drive.path("Kestro/Mis archivos/a.txt")), "a");
  const auto status = drive.ctl({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find(R"({"identifier":")" + std::string(100, '+') + R"(","state":"failed")"), std::string::npos)
      << status.out;
  EXPECT_EQ(readFile(drive.path("Kestro/Mis archivos/a.txt")), "a") << "the daemon still serves";
}

// The service's listing of a folder: an entry whose name holds a byte that
// is not UTF-8, one whose name is an escaped surrogate without its pair, one
// longer than a folder entry may be, and good ones around them.
TEST(LocalConditions, AnEntryWhoseNameCannotBeAFileNameIsLeftOutOfItsFolderAlone) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Mis archivos/a.txt", "a");
  auto entry = [](const std::string& name) {
    return R"({"path":"Kestro/Mis archivos/)" + name + R"(","name":")" + name +
           R"(","type":"file","size":1,"mediaType":"text/plain","updatedAt":"2026-01-01T00:00:00Z",)"
           R"("vaultFileId":"f-)" +
           std::to_string(name.size()) + R"(","vaultFileVersionId":"v1"})";
  };
  const std::string listing = R"({"success":true,"result":[)" + entry("first.txt") + "," + entry("raw \xFF.txt") + "," +
                              entry(R"(lone \ud800.txt)") + "," + entry(std::string(256, 'n')) + "," +
                              entry("last.txt") + "]}";
  const auto prepared =
      devservice_control::http("POST", drive.service().baseUrl() + "/_control/listing", listing,
                               {"x-drive-path: Kestro/Mis archivos", "content-type: application/json"});
  ASSERT_EQ(prepared.status, 200);
  drive.startDaemon();
  const auto listed = run("ls -1 " + shellQuoted(drive.path("Kestro/Mis archivos")));
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "first.txt\nlast.txt\n");
  // (The extension logs the entries that are not text to the system log.)
  EXPECT_NE(drive.daemonLog().find("name of 256 bytes"), std::string::npos) << drive.daemonLog();
}

TEST(LocalConditions, NamesTheServiceWouldRefuseAreRefusedAtTheSystemCall) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Mis archivos/a.txt", "a");
  drive.startDaemon();
  const std::string folder = drive.path("Kestro/Mis archivos");
  const struct {
    const char* what;
    std::function<int()> call;
    int expected;
  } cases[] = {
      {"new file not UTF-8",
       [&] {
         const int fd = ::open((folder + "/bad \xFF.txt").c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : errno;
       },
       EILSEQ},
      {"new folder not UTF-8", [&] { return errnoOf(::mkdir((folder + "/bad \xC3").c_str(), 0755)); }, EILSEQ},
      {"rename to a name not UTF-8",
       [&] { return errnoOf(::rename((folder + "/a.txt").c_str(), (folder + "/\xED\xA0\x80.txt").c_str())); }, EILSEQ},
      {"name over 255 bytes", [&] { return errnoOf(::mkdir((folder + "/" + std::string(256, 'x')).c_str(), 0755)); },
       ENAMETOOLONG},
      {"new file at the top",
       [&] {
         const int fd = ::open(drive.path("top.txt").c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd >= 0) ::close(fd);
         return fd >= 0 ? 0 : errno;
       },
       EACCES},
      {"new folder at the top", [&] { return errnoOf(::mkdir(drive.path("Top").c_str(), 0755)); }, EACCES},
      {"move to the top", [&] { return errnoOf(::rename((folder + "/a.txt").c_str(), drive.path("a.txt").c_str())); },
       EACCES},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  EXPECT_EQ(readFile(folder + "/a.txt"), "a");
  // Nothing waits to be sent, and the status is JSON.
  const auto status = drive.ctl({"status"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(drive.pendingCount(), 0);
}

// A store written before names were checked may hold a name that is not
// text: the status shows it (each bad byte as U+FFFD) and stays JSON.
TEST(LocalConditions, TheStatusStaysJsonWithANameThatIsNotTextInTheStore) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Mis archivos/a.txt", "a");
  const std::vector<std::string> options{"--write-back-delay", "600000"};
  drive.startDaemon(options);
  ASSERT_EQ(run("echo x > " + shellQuoted(drive.path("Kestro/Mis archivos/x.txt"))).status, 0);
  drive.stopDaemon();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((stateFolder(drive) + "/domains/d1/items.sqlite").c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int renamed = sqlite3_exec(db,
                                   "UPDATE operations SET name = CAST(X'78FF2E747874' AS TEXT) WHERE name = 'x.txt';"
                                   "UPDATE items SET name = CAST(X'78FF2E747874' AS TEXT) WHERE name = 'x.txt';",
                                   nullptr, nullptr, &message);
  EXPECT_EQ(renamed, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  EXPECT_GT(sqlite3_total_changes(db), 0);
  sqlite3_close(db);

  drive.startDaemon(options);
  const auto status = drive.ctl({"status"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("x\xEF\xBF\xBD.txt"), std::string::npos) << status.out;
}

TEST(LocalConditions, AFileLargerThanTheCacheCanBeEdited) {
  MountFixture drive;
  const std::string contents(3 * 1024 * 1024, 'x');
  drive.writeServiceFile("Kestro/Mis archivos/big.bin", contents);
  drive.startDaemon({"--cache-cap", "1M"});
  const std::string file = drive.path("Kestro/Mis archivos/big.bin");
  EXPECT_EQ(run("echo tail >> " + shellQuoted(file)).status, 0);
  EXPECT_EQ(run("printf y | dd of=" + shellQuoted(file) + " bs=1 seek=10 conv=notrunc status=none").status, 0);
  std::string expected = contents + "tail\n";
  expected[10] = 'y';
  EXPECT_EQ(readFile(file), expected);
  ASSERT_TRUE(drive.uploadsDone());
  EXPECT_EQ(drive.serviceFile("Kestro/Mis archivos/big.bin"), expected);
}

// The state folder on a disk of 24 MiB (a size-capped passthrough): a write
// of 50 MiB stops short of the reserve with ENOSPC, the size shown is what was
// staged, a new file's bytes are refused with ENOSPC, and removing the file
// frees the disk for new ones.
TEST(LocalConditions, AFullDiskGivesNoSpaceShowsWhatIsStagedAndARemovalFreesIt) {
  MountFixture drive;
  drive.writeServiceFile("Kestro/Mis archivos/a.txt", "a");
  ForgetfulMount disk(drive.home() + "/small-disk", drive.home() + "/small", 24 << 20);
  ASSERT_TRUE(disk.mounted());
  const std::string state = disk.mountPoint() + "/state";
  // Nothing is sent meanwhile: the staged copies stay where they are.
  drive.startDaemon({"--state-dir", state, "--disk-reserve", "4M", "--write-back-delay", "600000"});
  const std::string big = drive.path("Kestro/Mis archivos/big.bin");

  const auto written = run("dd if=/dev/zero of=" + shellQuoted(big) + " bs=1M count=50 2>&1; echo status=$?");
  EXPECT_NE(written.out.find("No space left"), std::string::npos) << written.out;
  EXPECT_EQ(written.out.find("status=0"), std::string::npos) << written.out;

  // The size shown is the size staged.
  std::uintmax_t staged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(state + "/domains/d1/staged"))
    staged += entry.file_size();
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(static_cast<std::uintmax_t>(st.st_size), staged);

  // A new file's bytes are refused alike (a file may be made, holding nothing).
  const std::string fresh = drive.path("Kestro/Mis archivos/fresh.bin");
  const std::string writeFresh = "head -c 2M /dev/zero 2>&1 > " + shellQuoted(fresh) + "; echo status=$?";
  const auto refused = run(writeFresh);
  EXPECT_NE(refused.out.find("No space left"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("status=0"), std::string::npos) << refused.out;

  // Removing the big file frees the disk.
  EXPECT_EQ(errnoOf(::unlink(big.c_str())), 0);
  const auto accepted = run(writeFresh);
  EXPECT_NE(accepted.out.find("status=0"), std::string::npos) << accepted.out;
  EXPECT_EQ(readFile(fresh).size(), 2u << 20);
  EXPECT_EQ(drive.ctl({"status"}).status, 0);
  drive.stopDaemon();
}

}  // namespace
}  // namespace daemon_test
