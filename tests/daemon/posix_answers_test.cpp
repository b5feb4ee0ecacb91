// What programs ask of a file system and rely on the answer: times they set
// stay, a folder's time moves with its entries, modes they set stay or are
// refused, names too long are refused, links are refused with the right
// error, the free space is the disk's, and nothing says "done" when nothing
// happened.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mount_fixture.h"

namespace daemon_test {
namespace {

const std::string kMine = "Kestro/Mis archivos";

timespec modifiedOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st.st_mtim;
}

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

std::string describe(const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); }

// A time a program sets on a closed file is shown to the nanosecond, after
// a restart too, until a new version made elsewhere replaces the contents.
TEST(PosixAnswers, ATimeSetOnAClosedFileStaysToTheNanosecond) {
  MountFixture drive;
  drive.writeServiceFile(kMine + "/viejo.txt", "viejo\n");
  drive.startDaemon({"--write-back-delay", "50"});
  const std::string file = drive.path(kMine + "/viejo.txt");
  ASSERT_EQ(readFile(file), "viejo\n");

  ASSERT_EQ(run("touch -d '2021-03-04 05:06:07.123456789' " + shellQuoted(file)).status, 0);
  const timespec set = modifiedOf(file);
  EXPECT_EQ(set.tv_nsec, 123456789);
  const timespec wanted[2] = {{0, UTIME_OMIT}, {1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), wanted, 0), 0);
  EXPECT_TRUE(same(modifiedOf(file), wanted[1])) << describe(modifiedOf(file));
  // Nothing to send: the service takes no times.
  EXPECT_EQ(drive.pendingCount(), 0);
  // A time past what is kept is held to the latest kept (in 2262), not wrapped.
  const std::string far = drive.path(kMine + "/lejano.txt");
  ASSERT_EQ(run("touch -d '2300-01-01' " + shellQuoted(far)).status, 0);
  EXPECT_EQ(modifiedOf(far).tv_sec, 9'223'372'035);

  ASSERT_EQ(drive.stopDaemon(), 0);
  drive.startDaemon({"--write-back-delay", "50"});
  EXPECT_TRUE(same(modifiedOf(file), wanted[1])) << describe(modifiedOf(file));

  // A new version from elsewhere brings its own time.
  drive.writeServiceFile(kMine + "/viejo.txt", "cambiado en otra parte\n");
  ASSERT_EQ(drive.hostTool({"signal", drive.domain(), "Drive", kMine}).status, 0);
  EXPECT_TRUE(eventually([&] { return readFile(file) == "cambiado en otra parte\n"; }, std::chrono::seconds(10)));
  EXPECT_FALSE(same(modifiedOf(file), wanted[1]));
}

// The time of a write stays the file's time once the edit is uploaded: the
// upload's own time never shows.
TEST(PosixAnswers, AWritesTimeOutlivesItsUpload) {
  MountFixture drive;
  drive.writeServiceFile(kMine + "/editado.txt", "antes\n");
  drive.startDaemon({"--write-back-delay", "50"});
  const std::string edited = drive.path(kMine + "/editado.txt");
  const std::string created = drive.path(kMine + "/nuevo.txt");
  ASSERT_EQ(readFile(edited), "antes\n");
  // The service's times are in whole seconds: a second later tells them apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(
      run("printf 'despues\\n' >> " + shellQuoted(edited) + " && printf 'hola\\n' > " + shellQuoted(created)).status,
      0);
  const timespec editedAt = modifiedOf(edited);
  const timespec createdAt = modifiedOf(created);
  ASSERT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out;
  ASSERT_EQ(drive.serviceFile(kMine + "/editado.txt"), "antes\ndespues\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(same(modifiedOf(edited), editedAt)) << describe(modifiedOf(edited)) << " for " << describe(editedAt);
  EXPECT_TRUE(same(modifiedOf(created), createdAt)) << describe(modifiedOf(created)) << " for " << describe(createdAt);
}

// rsync -a copies a tree in, then finds nothing to copy the second time: the
// times and modes it set are what it reads back.
TEST(PosixAnswers, RsyncTwiceCopiesNothingTheSecondTime) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "50"});
  const std::string source = drive.home() + "/source/arbol";
  std::filesystem::create_directories(source + "/sub");
  for (int i = 0; i < 5; ++i) {
    std::ofstream(source + "/f" + std::to_string(i) + ".txt") << "archivo " << i << "\n";
    std::ofstream(source + "/sub/g" + std::to_string(i) + ".txt") << "otro " << i << "\n";
  }
  ASSERT_EQ(run("chmod 0755 " + shellQuoted(source + "/f0.txt") + " && chmod 0600 " + shellQuoted(source + "/f1.txt") +
                " && touch -d '2020-01-02 03:04:05.5' " + shellQuoted(source + "/f2.txt"))
                .status,
            0);
  const std::string rsync = "rsync -a --itemize-changes --stats " + shellQuoted(source + "/") + " " +
                            shellQuoted(drive.path(kMine + "/arbol/"));
  const auto first = run(rsync + " 2>&1");
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto second = run(rsync + " 2>&1");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("Number of regular files transferred: 0"), std::string::npos) << second.out;
  // --itemize-changes names every item it changes, a time or a mode too.
  std::istringstream lines(second.out);
  for (std::string line; std::getline(lines, line);) {
    const bool itemized =
        line.size() > 12 && line[11] == ' ' && std::string("<>ch.*").find(line[0]) != std::string::npos;
    EXPECT_FALSE(itemized) << "changed again: " << line << "\n" << second.out;
  }
  EXPECT_EQ(run("stat -c %a " + shellQuoted(drive.path(kMine + "/arbol/f0.txt"))).out, "755\n");
  EXPECT_EQ(run("stat -c %a " + shellQuoted(drive.path(kMine + "/arbol/f1.txt"))).out, "600\n");
}

struct FolderStep {
  const char* what;
  std::string command;               // run in the mount's "Mis archivos" folder
  std::vector<std::string> folders;  // (relative to it) whose time moves on
};

// A folder's time moves on when an entry is created, removed or moved in it,
// as on a local disk.
TEST(PosixAnswers, AFoldersTimeMovesWithItsEntries) {
  MountFixture drive;
  drive.writeServiceFile(kMine + "/a/uno.txt", "uno\n");
  drive.writeServiceFile(kMine + "/b/dos.txt", "dos\n");
  drive.startDaemon({"--write-back-delay", "50"});
  const std::vector<FolderStep> steps = {
      {"create a file", "printf x > a/nuevo.txt", {"a"}},
      {"make a folder", "mkdir a/sub", {"a"}},
      {"remove a file", "rm a/uno.txt", {"a"}},
      {"remove a folder", "rmdir a/sub", {"a"}},
      {"rename inside a folder", "mv b/dos.txt b/tres.txt", {"b"}},
      {"move between folders", "mv b/tres.txt a/tres.txt", {"a", "b"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<timespec> before;
    for (const auto& folder : step.folders) before.push_back(modifiedOf(drive.path(kMine + "/" + folder)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(run("cd " + shellQuoted(drive.path(kMine)) + " && " + step.command).status, 0);
    for (std::size_t i = 0; i < step.folders.size(); ++i) {
      const timespec after = modifiedOf(drive.path(kMine + "/" + step.folders[i]));
      EXPECT_TRUE(later(after, before[i]))
          << step.folders[i] << ": " << describe(before[i]) << " -> " << describe(after);
    }
  }
  // Kept after the changes reach the service.
  const timespec a = modifiedOf(drive.path(kMine + "/a"));
  ASSERT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out;
  EXPECT_TRUE(same(modifiedOf(drive.path(kMine + "/a")), a));
}

// chmod keeps the permission bits a program sets (a script made executable
// runs from the mount); what cannot be kept is refused, never a silent 0.
TEST(PosixAnswers, ModesAreKeptOrRefused) {
  MountFixture drive;
  drive.startDaemon({"--write-back-delay", "50"});
  const std::string script = drive.path(kMine + "/hola.sh");
  ASSERT_EQ(run("printf '#!/bin/sh\\necho hola desde el montaje\\n' > " + shellQuoted(script)).status, 0);
  ASSERT_EQ(run("chmod +x " + shellQuoted(script)).status, 0);
  EXPECT_EQ(run(shellQuoted(script)).out, "hola desde el montaje\n");
  ASSERT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out;
  EXPECT_EQ(run("stat -c %a " + shellQuoted(script)).out, "755\n");

  struct ModeCase {
    const char* what;
    std::string path;
    mode_t mode;
    int error;  // 0: kept
    const char* shown;
  };
  const std::vector<ModeCase> cases = {
      {"owner only", script, 0600, 0, "600\n"},
      {"read only", script, 0444, 0, "444\n"},
      {"a folder", drive.path(kMine), 0700, 0, "700\n"},
      {"set-user-ID", script, 04755, EPERM, "444\n"},
      {"sticky folder", drive.path(kMine), 01777, EPERM, "700\n"},
      {"write on a folder the service keeps read-only", drive.path("Kestro"), 0755, EPERM, "555\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    const int result = ::chmod(c.path.c_str(), c.mode);
    EXPECT_EQ(result == 0 ? 0 : errno, c.error);
    EXPECT_EQ(run("stat -c %a " + shellQuoted(c.path)).out, c.shown);
  }
}

// A name longer than 255 bytes is refused by every call that takes one,
// before anything reaches the service.
TEST(PosixAnswers, NamesTooLongAreRefusedAtTheCall) {
  MountFixture drive;
  drive.writeServiceFile(kMine + "/corto.txt", "corto\n");
  drive.startDaemon({"--write-back-delay", "50"});
  const std::string folder = drive.path(kMine) + "/";
  const std::string tooLong(256, 'n');
  ASSERT_EQ(readFile(folder + "corto.txt"), "corto\n");
  ASSERT_EQ(drive.control().reset(), 200);
  struct stat st {};
  struct Call {
    const char* what;
    std::function<int()> call;
  };
  const std::vector<Call> calls = {
      {"stat", [&] { return ::stat((folder + tooLong).c_str(), &st); }},
      {"create", [&] { return ::open((folder + tooLong).c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"mkdir", [&] { return ::mkdir((folder + tooLong).c_str(), 0755); }},
      {"rename to", [&] { return ::rename((folder + "corto.txt").c_str(), (folder + tooLong).c_str()); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
  // 255 bytes are fine.
  const std::string longest(255, 'l');
  ASSERT_EQ(::rename((folder + "corto.txt").c_str(), (folder + longest).c_str()), 0);
  EXPECT_EQ(readFile(folder + longest), "corto\n");
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out;
  EXPECT_EQ(drive.serviceFile(kMine + "/" + longest), "corto\n");
}

// An open file unlinked has no link left; links of any kind are refused
// with the error a program can act on.
TEST(PosixAnswers, UnlinkedFilesHaveNoLinkAndLinksAreRefused) {
  MountFixture drive;
  drive.writeServiceFile(kMine + "/existe.txt", "existe\n");
  drive.startDaemon({"--write-back-delay", "50"});
  const std::string folder = drive.path(kMine) + "/";
  ASSERT_EQ(readFile(folder + "existe.txt"), "existe\n");

  const int fd = ::open((folder + "temporal.txt").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ASSERT_EQ(::unlink((folder + "temporal.txt").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  ::close(fd);

  struct LinkCase {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const std::vector<LinkCase> cases = {
      {"symlink to a new name", [&] { return ::symlink("existe.txt", (folder + "enlace").c_str()); }, EPERM},
      {"symlink over an existing name", [&] { return ::symlink("otro", (folder + "existe.txt").c_str()); }, EEXIST},
      {"link to a new name", [&] { return ::link((folder + "existe.txt").c_str(), (folder + "duro").c_str()); }, EPERM},
      {"link over an existing name",
       [&] { return ::link((folder + "existe.txt").c_str(), (folder + "existe.txt").c_str()); }, EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.error);
  }
}

// statfs tells the space of the disk the daemon keeps its files on, so df
// and programs that check for room before writing see it.
TEST(PosixAnswers, FreeSpaceIsTheDisksWhereTheDaemonKeepsFiles) {
  MountFixture drive;
  drive.startDaemon();
  struct statvfs mount {};
  struct statvfs home {};
  ASSERT_EQ(::statvfs(drive.path().c_str(), &mount), 0);
  ASSERT_EQ(::statvfs(drive.home().c_str(), &home), 0);
  EXPECT_EQ(mount.f_namemax, 255u);
  EXPECT_EQ(mount.f_frsize, home.f_frsize);
  EXPECT_EQ(mount.f_blocks, home.f_blocks);
  EXPECT_GT(mount.f_bavail, 0u);
  EXPECT_GT(mount.f_files, 0u);
  EXPECT_GT(mount.f_ffree, 0u);
  // Free space moves as others write: within a few percent of the home's.
  const double ratio = static_cast<double>(mount.f_bavail) / static_cast<double>(home.f_bavail);
  EXPECT_GT(ratio, 0.95);
  EXPECT_LT(ratio, 1.05);
  EXPECT_NE(run("df --output=avail " + shellQuoted(drive.path()) + " | tail -1").out, "0\n");
}

// rm -rf of a tree whose folder the service already deleted: each delete is
// done, none is reported as refused and kept.
TEST(PosixAnswers, ADeleteOfAnItemAlreadyGoneIsDone) {
  MountFixture drive;
  drive.writeServiceFile(kMine + "/arbol/hoja.txt", "hoja\n");
  drive.writeServiceFile(kMine + "/arbol/rama/fruta.txt", "fruta\n");
  drive.startDaemon({"--write-back-delay", "50"});
  ASSERT_EQ(run("cat " + shellQuoted(drive.path(kMine + "/arbol/hoja.txt")) + " " +
                shellQuoted(drive.path(kMine + "/arbol/rama/fruta.txt")))
                .out,
            "hoja\nfruta\n");
  // Gone on the service; the mount has not heard yet.
  std::filesystem::remove_all(drive.serviceRoot() + "/" + kMine + "/arbol");
  ASSERT_EQ(run("rm -rf " + shellQuoted(drive.path(kMine + "/arbol"))).status, 0);
  EXPECT_TRUE(drive.uploadsDone()) << drive.ctl({"status"}).out << drive.daemonLog();
  EXPECT_EQ(occurrences(drive.daemonLog(), "refused"), 0u) << drive.daemonLog();
  EXPECT_EQ(occurrences(drive.daemonLog(), "Not synchronized"), 0u) << drive.daemonLog();
}

// A delete the service refuses while it still has the item is reported as
// such: nothing is kept here, the item stays there.
TEST(PosixAnswers, ARefusedDeleteSaysTheItemIsStillOnTheService) {
  MountFixture drive;
  drive.writeServiceFile(kMine + "/queda.txt", "queda\n");
  drive.startDaemon({"--write-back-delay", "0"});
  ASSERT_EQ(readFile(drive.path(kMine + "/queda.txt")), "queda\n");
  ASSERT_EQ(drive.control().setFault(devservice_control::Fault::answering(
                "/api/desktop-drive/delete", 200, R"({"success":false,"error":"No se puede borrar."})")),
            200);
  ASSERT_EQ(::unlink(drive.path(kMine + "/queda.txt").c_str()), 0);
  const std::string notified = "notification: Drive: Not deleted on the service: queda.txt";
  EXPECT_TRUE(
      eventually([&] { return drive.daemonLog().find(notified) != std::string::npos; }, std::chrono::seconds(10)))
      << drive.daemonLog();
  EXPECT_EQ(occurrences(drive.daemonLog(), "kept on this computer"), 0u) << drive.daemonLog();
  EXPECT_EQ(drive.serviceFile(kMine + "/queda.txt"), "queda\n");
}

// A file a user named like vim's probe ("4913") never goes to the service,
// but when the domain goes or its folder goes on the service it is put away
// with the other unsent edits; a program's lock file is not.
TEST(PosixAnswers, AFileNamedLikeAnEditorsProbeIsPutAway) {
  struct Removal {
    const char* what;
    std::function<void(MountFixture&)> remove;
  };
  const std::vector<Removal> removals = {
      {"the domain is removed",
       [](MountFixture& d) {
         (void)d.hostTool({"clear", d.domain(), "Drive"});
       }},
      {"its folder is deleted on the service",
       [](MountFixture& d) {
         std::filesystem::remove_all(d.serviceRoot() + "/" + kMine + "/notas");
         ASSERT_EQ(d.hostTool({"signal", d.domain(), "Drive", kMine}).status, 0);
       }},
  };
  for (const auto& removal : removals) {
    SCOPED_TRACE(removal.what);
    MountFixture drive;
    drive.writeServiceFile(kMine + "/notas/leeme.txt", "leeme\n");
    drive.startDaemon({"--write-back-delay", "600000"});
    const std::string folder = drive.path(kMine + "/notas");
    ASSERT_EQ(readFile(folder + "/leeme.txt"), "leeme\n");
    ASSERT_EQ(run("cd " + shellQuoted(folder) + " && printf 'mis cuentas\\n' > 4913 && printf 'candado' > " +
                  "'.~lock.leeme.txt#'")
                  .status,
              0);
    removal.remove(drive);
    const std::string root = drive.home() + "/.local/share/Kestro Recovery/Drive";
    auto recovered = [&](const std::string& name) {
      std::string found =
          run("find " + shellQuoted(root) + " -path " + shellQuoted("*/notas/" + name) + " -type f | head -1").out;
      if (!found.empty()) found.pop_back();
      return found;
    };
    EXPECT_TRUE(eventually([&] { return !recovered("4913").empty(); }, std::chrono::seconds(10))) << drive.daemonLog();
    EXPECT_EQ(readFile(recovered("4913")), "mis cuentas\n");
    EXPECT_EQ(recovered(".~lock.leeme.txt#"), "");
  }
}

}  // namespace
}  // namespace daemon_test
