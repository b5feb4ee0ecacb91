// Editors and programs save through the mount the way each of them does, and
// every save ends on the service as one modify of the original item, with the
// right bytes and no stray temporary; names that belong to the machine alone
// stay in the mount and never reach the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "write_checks.h"

namespace daemon_write_test {
namespace {

const std::string kOriginal = "linea uno\nlinea dos\n";

// The SHA-256 of `bytes`, as sha256sum writes it.
std::string sha256Of(const MountFixture& drive, const std::string& bytes) {
  const std::string file = drive.home() + "/digest-input";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return run("sha256sum < " + shellQuoted(file)).out.substr(0, 64);
}

bool writeWhole(const std::string& path, int flags, const std::string& bytes, bool sync = false) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (sync) ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

std::string folderNames(const std::string& folder) { return run("LC_ALL=C ls -A1 " + shellQuoted(folder)).out; }

// A shell command line run in `folder`; whether it exited 0.
bool inFolder(const std::string& folder, const std::string& command) {
  return run("cd " + shellQuoted(folder) + " && " + command).status == 0;
}

// vim in batch mode saving doc.txt after `edit`, with `settings` added to the
// swap file and write-backup it always has here.
std::function<bool(const std::string&)> vimSave(const std::string& settings, const std::string& edit) {
  return [=](const std::string& folder) {
    return inFolder(folder, "vim -Es -u NONE -i NONE -c 'set nocompatible swapfile writebackup" + settings + "' -c '" +
                                edit + "' -c 'wq' doc.txt </dev/null");
  };
}

// One way of saving "doc.txt" in `folder` (a folder of the mount); returns
// whether the program reported success.
struct SavePattern {
  const char* id;  // the test's name
  const char* name;
  std::function<bool(const std::string& folder)> save;
  std::string expected;
  // Files the program leaves beside the document, with their bytes: names
  // that stay on this machine, so the mount shows them and the service never has them.
  std::map<std::string, std::string> leftLocal = {};
};

const std::vector<SavePattern>& savePatterns() {
  static const std::vector<SavePattern> patterns{
      {"gedit", "GIO (gedit): a .goutputstream temporary, fsync, renamed over",
       [](const std::string& folder) {
         const std::string temporary = folder + "/.goutputstream-Q3ZX1W";
         return writeWhole(temporary, O_CREAT | O_EXCL, "guardado por gedit\n", true) &&
                ::chmod(temporary.c_str(), 0644) == 0 &&
                ::rename(temporary.c_str(), (folder + "/doc.txt").c_str()) == 0;
       },
       "guardado por gedit\n"},
      {"libreoffice", "LibreOffice: a lock file, a temporary beside the document renamed over, the lock removed",
       [](const std::string& folder) {
         const std::string lock = folder + "/.~lock.doc.txt#";
         const std::string temporary = folder + "/lu4217fk2q.tmp";
         return writeWhole(lock, O_CREAT | O_EXCL,
                           ",ana,host,17.12.2026 09:30,file:///home/ana/.config/libreoffice/4;") &&
                writeWhole(temporary, O_CREAT | O_EXCL, "guardado por LibreOffice\n") &&
                ::rename(temporary.c_str(), (folder + "/doc.txt").c_str()) == 0 && ::unlink(lock.c_str()) == 0;
       },
       "guardado por LibreOffice\n"},
      {"sed_i", "sed -i",
       [](const std::string& folder) {
         return run("sed -i 's/uno/UNO/' " + shellQuoted(folder + "/doc.txt")).status == 0;
       },
       "linea UNO\nlinea dos\n"},
      {"vim_backupcopy_no", "vim, backupcopy=no (backup renamed aside, new file written, backup removed)",
       vimSave(" backupcopy=no", "%s/dos/DOS/"), "linea uno\nlinea DOS\n"},
      {"vim_defaults", "vim, default backupcopy=auto (the 4913 probe, then as above)", vimSave("", "%s/uno/1/"),
       "linea 1\nlinea dos\n"},
      {"truncate_rewrite", "truncate and rewrite",
       [](const std::string& folder) { return writeWhole(folder + "/doc.txt", O_TRUNC, "reescrito\n"); },
       "reescrito\n"},
      {"shell_redirect", "truncate and rewrite from the shell",
       [](const std::string& folder) {
         return run("printf 'desde el shell\\n' > " + shellQuoted(folder + "/doc.txt")).status == 0;
       },
       "desde el shell\n"},
      {"append", "append",
       [](const std::string& folder) { return writeWhole(folder + "/doc.txt", O_APPEND, "linea tres\n"); },
       kOriginal + "linea tres\n"},
      {"temporary_renamed_over", "a temporary with an ordinary name beside it, renamed over with mv",
       [](const std::string& folder) {
         return inFolder(folder, "printf 'temporal\\n' > .doc.txt.tmp && mv .doc.txt.tmp doc.txt");
       },
       "temporal\n"},
      {"original_renamed_away", "the original renamed away, the document written anew, the original deleted",
       [](const std::string& folder) {
         return inFolder(folder, "mv doc.txt doc.txt~ && printf 'de nuevo\\n' > doc.txt && rm doc.txt~");
       },
       "de nuevo\n"},
      {"vim_no_swap_file", "vim, backupcopy=no and no swap file",
       [](const std::string& folder) {
         return inFolder(folder,
                         "vim -u NONE -i NONE -n -es -c 'set backupcopy=no' -c '%s/dos/vim/' -c wq doc.txt </dev/null");
       },
       "linea uno\nlinea vim\n"},
      {"lock_and_swap_files",
       "an editor's lock and swap files beside it, the swap file left behind",
       [](const std::string& folder) {
         return inFolder(folder,
                         "printf l > '.~lock.doc.txt#' && printf s > .doc.txt.swp && printf 'con bloqueo\\n' > doc.txt "
                         "&& rm '.~lock.doc.txt#'");
       },
       "con bloqueo\n",
       {{".doc.txt.swp", "s"}}},
  };
  return patterns;
}

class SavePatterns : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SavePatterns, OneModifyOfTheOriginalWithTheNewBytes) {
  const SavePattern& pattern = savePatterns()[GetParam()];
  SCOPED_TRACE(pattern.name);
  MountFixture drive;
  const std::string drivePath = std::string(kMine) + "/doc.txt";
  drive.writeServiceFile(drivePath, kOriginal);
  // A short write-back delay: a program's steps must not go out one by one
  // even when the daemon sends soon after each close.
  drive.startDaemon({"--write-back-delay", "300"});
  const std::string folder = drive.path(kMine);
  // The editor opens the document first.
  ASSERT_EQ(readFile(folder + "/doc.txt"), kOriginal) << drive.daemonLog();
  ASSERT_EQ(drive.control().reset(), 200);

  ASSERT_TRUE(pattern.save(folder)) << "the save failed: " << std::strerror(errno) << "\n" << drive.daemonLog();

  // The user sees the new bytes at once, and nothing but the document and
  // what the program left of its own.
  EXPECT_EQ(readFile(folder + "/doc.txt"), pattern.expected);
  std::set<std::string> names{"doc.txt"};
  for (const auto& [name, bytes] : pattern.leftLocal) {
    names.insert(name);
    EXPECT_EQ(readFile(folder + "/" + name), bytes) << name;
  }
  std::string listing;
  for (const auto& name : names) listing += name + "\n";
  EXPECT_EQ(folderNames(folder), listing);
  // The service ends with the document alone, holding the new bytes...
  ASSERT_TRUE(serviceReaches(drive, kMine, {{"doc.txt", sha256Of(drive, pattern.expected)}}));
  // ...through exactly one modify of the original item: an upload of its path
  // from the version the editor started from.
  const auto changes = mutations(drive);
  ASSERT_EQ(changes.size(), 1u) << describe(changes);
  EXPECT_EQ(changes[0].kind, "upload") << describe(changes);
  EXPECT_EQ(changes[0].paths, std::vector<std::string>{drivePath}) << describe(changes);
  EXPECT_TRUE(changes[0].base.has_value()) << "a create, not a modify:\n" << describe(changes);
  EXPECT_EQ(changes[0].sha256, sha256Of(drive, pattern.expected));
}

INSTANTIATE_TEST_SUITE_P(EachEditor, SavePatterns, ::testing::Range<std::size_t>(0, savePatterns().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(savePatterns()[info.param].id);
                         });

TEST(LocalOnlyNames, LiveInTheMountAndNeverReachTheService) {
  MountFixture drive;
  drive.writeServiceFile(std::string(kMine) + "/.keep", "");
  drive.startDaemon();
  const std::string folder = drive.path(kMine);
  ASSERT_EQ(folderNames(folder), ".keep\n") << drive.daemonLog();
  ASSERT_EQ(drive.control().reset(), 200);
  const std::vector<std::string> localOnly{".~lock.informe.odt#",   "~$presupuesto.xlsx", ".notas.txt.swp", "4913",
                                           ".goutputstream-A1B2C3", ".#notas.txt"};
  for (const auto& name : localOnly) {
    ASSERT_TRUE(writeWhole(folder + "/" + name, O_CREAT | O_EXCL, "local " + name)) << name << "\n"
                                                                                    << drive.daemonLog();
  }
  // A document written after them: once it is on the service, they had their turn.
  ASSERT_TRUE(writeWhole(folder + "/marca.txt", O_CREAT | O_EXCL, "marca\n"));

  ASSERT_TRUE(
      serviceReaches(drive, kMine, {{".keep", sha256Of(drive, "")}, {"marca.txt", sha256Of(drive, "marca\n")}}));
  const auto changes = mutations(drive);
  ASSERT_EQ(changes.size(), 1u) << describe(changes);
  EXPECT_EQ(changes[0].kind, "upload");
  EXPECT_EQ(changes[0].paths, std::vector<std::string>{std::string(kMine) + "/marca.txt"});
  EXPECT_FALSE(changes[0].base.has_value()) << "a new file is a create";
  // The user still has every one of them, with its bytes.
  for (const auto& name : localOnly) EXPECT_EQ(readFile(folder + "/" + name), "local " + name) << name;
  EXPECT_EQ(folderNames(folder),
            ".#notas.txt\n.goutputstream-A1B2C3\n.keep\n.notas.txt.swp\n.~lock.informe.odt#\n4913\nmarca.txt\n~$"
            "presupuesto.xlsx\n");
}

}  // namespace
}  // namespace daemon_write_test
