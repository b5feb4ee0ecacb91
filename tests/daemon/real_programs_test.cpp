// Ordinary programs write into the mount as onto a local disk: cp -r and
// rsync -a of a tree of 1,000 small files, tar x of an archive, git clone of a
// small repository followed by a clean git status and git fsck. Afterwards the
// service's folder holds the same tree, file for file (digests).
#include "write_checks.h"

namespace daemon_write_test {
namespace {

// 1,000 small files in 10 folders (one nested), each with its own bytes, made
// locally under the test's home; returns the tree's root.
std::string makeSourceTree(const MountFixture& drive) {
  const std::string root = drive.home() + "/source/arbol";
  for (int folder = 0; folder < 10; ++folder) {
    const std::string dir = root + "/carpeta " + std::to_string(folder) + (folder == 9 ? "/honda" : "");
    std::filesystem::create_directories(dir);
    for (int file = 0; file < 100; ++file) {
      std::ofstream out(dir + "/f" + std::to_string(file) + ".txt", std::ios::binary);
      for (int line = 0; line <= (file * 7 + folder) % 40; ++line)
        out << "carpeta " << folder << " archivo " << file << " linea " << line << "\n";
    }
  }
  return root;
}

// Runs a shell command line for a program under test; a failure shows its output.
::testing::AssertionResult runs(const std::string& command) {
  const auto result = run("(" + command + ") 2>&1");
  if (result.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << command << "\nexited " << result.status << ":\n" << result.out;
}

// The user's view of `folder` in the mount and the service's copy of it both
// equal `want` once the daemon has sent everything.
void expectSameTreeEverywhere(MountFixture& drive, const std::string& drivePath,
                              const std::map<std::string, std::string>& want) {
  ASSERT_EQ(want.empty(), false);
  const auto seen = treeDigests(drive.path(drivePath));
  EXPECT_TRUE(seen == want) << "the mount shows\n" << describe(seen) << "instead of\n" << describe(want);
  EXPECT_TRUE(serviceReaches(drive, drivePath, want, std::chrono::seconds(240)));
}

struct CopyProgram {
  const char* name;
  std::function<std::string(const std::string& source, const std::string& destination)> command;
};

void PrintTo(const CopyProgram& program, std::ostream* out) { *out << program.name; }

class CopyPrograms : public ::testing::TestWithParam<CopyProgram> {};

TEST_P(CopyPrograms, ATreeOfAThousandFilesArrivesWhole) {
  MountFixture drive;
  drive.startDaemon();
  const std::string source = makeSourceTree(drive);
  const auto want = treeDigests(source);
  ASSERT_EQ(want.size(), 1011u);  // 1,000 files, 11 folders
  const std::string destination = std::string(kMine) + "/copia";

  ASSERT_TRUE(runs(GetParam().command(source, drive.path(destination)))) << drive.daemonLog();
  expectSameTreeEverywhere(drive, destination, want);
}

INSTANTIATE_TEST_SUITE_P(
    EachProgram, CopyPrograms,
    ::testing::Values(CopyProgram{"cp_r",
                                  [](const std::string& source, const std::string& destination) {
                                    return "cp -r " + shellQuoted(source) + " " + shellQuoted(destination);
                                  }},
                      CopyProgram{"rsync_a",
                                  [](const std::string& source, const std::string& destination) {
                                    return "rsync -a " + shellQuoted(source + "/") + " " +
                                           shellQuoted(destination + "/");
                                  }},
                      CopyProgram{"tar_x",
                                  [](const std::string& source, const std::string& destination) {
                                    const std::string archive = source + ".tar";
                                    return "tar -cf " + shellQuoted(archive) + " -C " + shellQuoted(source) +
                                           " . && mkdir " + shellQuoted(destination) + " && tar -xf " +
                                           shellQuoted(archive) + " -C " + shellQuoted(destination);
                                  }}),
    [](const ::testing::TestParamInfo<CopyProgram>& info) { return std::string(info.param.name); });

TEST(RealPrograms, GitCloneIntoTheMountIsCleanAndWhole) {
  MountFixture drive;
  drive.startDaemon();
  // A small repository with a few commits, a folder and a branch.
  const std::string repository = drive.home() + "/source/repo";
  const std::string git = "git -c user.name=Ana -c user.email=ana@example.com -c init.defaultBranch=main ";
  ASSERT_TRUE(runs("mkdir -p " + shellQuoted(repository + "/src") + " && cd " + shellQuoted(repository) + " && " + git +
                   "init -q && printf 'hola\\n' > README && printf 'int main() {}\\n' > src/main.c && " + git +
                   "add -A && " + git + "commit -qm uno && printf 'adios\\n' >> README && " + git +
                   "commit -qam dos && " + git + "branch rama && " + git + "tag v1"));
  const std::string clone = std::string(kMine) + "/repo";

  ASSERT_TRUE(runs("git clone -q --no-hardlinks " + shellQuoted(repository) + " " + shellQuoted(drive.path(clone))))
      << drive.daemonLog();
  const auto status = run("git -C " + shellQuoted(drive.path(clone)) + " status --porcelain 2>&1");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(status.out, "") << "not clean";
  EXPECT_TRUE(runs("git -C " + shellQuoted(drive.path(clone)) + " fsck --strict --no-progress"));
  EXPECT_EQ(readFile(drive.path(clone + "/README")), "hola\nadios\n");

  // What the user has, the service has, .git included.
  const auto want = treeDigests(drive.path(clone));
  ASSERT_TRUE(want.contains(".git/HEAD")) << describe(want);
  EXPECT_TRUE(serviceReaches(drive, clone, want, std::chrono::seconds(120)));
}

}  // namespace
}  // namespace daemon_write_test
