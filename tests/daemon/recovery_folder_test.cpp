/*
 * Moves staged edits into a dated recovery folder on real files under a temporary home, then
 * checks both the returned report and the disk. The fixture supplies the staging folder, the
 * recovery root and the expected batch path; a test stages files, passes them with drive paths to
 * moveToRecovery, and compares what moved with what was left. A fixed time and a UTC converter
 * make the batch name predictable. Two tests need a second file system, and skip themselves where
 * the machine offers none. The last test covers recoveryRootFor, which takes its two folders as
 * arguments and needs no files.
 */
#include "recovery_folder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "temp_home.h"

namespace fpd {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2026-12-17 09:30:05 UTC.
const system_clock::time_point kWhen = system_clock::from_time_t(1797499805);
// Must stay in step with kWhen: 09:30:05 becomes 093005, and the batch paths expected below are
// built from this text.
const std::string kBatch = "2026-12-17 093005";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are made first, so a caller can name a nested path in a tree that does not exist
// yet; an existing file is replaced.
void writeAll(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Paths are relative to the folder, and directories end in a slash so that a folder and a file of
// the same name compare as different. A missing folder gives an empty list instead of an
// exception.
std::vector<std::string> treeOf(const std::string& folder) {
  std::vector<std::string> entries;
  if (!fs::exists(folder)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    entries.push_back(fs::relative(entry.path(), folder).string() + (entry.is_directory() ? "/" : ""));
  }
  // Directory iteration has no fixed order, so the list is sorted before it can be compared.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Batches named on a UTC wall clock.
std::tm utc(std::time_t seconds) {
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  return fields;
}

// A temporary home with a staging folder and the recovery root under it.
class RecoveryFolder : public ::testing::Test {
 protected:
  // A staged file with `contents`, as the upload queue keeps it.
  std::string stage(const std::string& name, const std::string& contents) {
    // Staging the same name again replaces the earlier bytes, which lets a loop restage a file in
    // each round.
    const std::string path = staging() + "/" + name;
    writeAll(path, contents);
    return path;
  }
  std::string staging() const { return home_.path() + "/state/staging"; }
  // The fixture does not create this folder, so a test can take its existence as proof that
  // something was written there.
  std::string root() const { return home_.path() + "/data/Kestro Recovery"; }
  std::string batch() const { return root() + "/Drive/" + kBatch; }

  TempHome home_;
};

TEST_F(RecoveryFolder, EditsMoveUnderTheirDrivePaths) {
  const std::vector<UnsentEdit> edits{{stage("1", "report"), "Docs/Report.odt"},
                                      {stage("2", "notes"), "notes.txt"},
                                      {stage("3", "deep"), "Docs/Deep/x"}};
  const auto report = moveToRecovery(root(), "Drive", edits, kWhen, utc);
  ASSERT_TRUE(report) << report.error().localizedDescriptionText();
  EXPECT_EQ(report->folder, batch());
  EXPECT_TRUE(report->left.empty());
  ASSERT_EQ(report->moved.size(), 3u);
  // Moved entries are expected in the order of the input, so each index pairs a report entry with
  // its edit.
  for (std::size_t i = 0; i < edits.size(); ++i) {
    EXPECT_EQ(report->moved[i].drivePath, edits[i].drivePath);
    EXPECT_EQ(report->moved[i].recoveredFile, batch() + "/" + edits[i].drivePath);
    EXPECT_FALSE(fs::exists(edits[i].stagedFile)) << edits[i].stagedFile;
  }
  EXPECT_EQ(readAll(batch() + "/Docs/Report.odt"), "report");
  EXPECT_EQ(readAll(batch() + "/notes.txt"), "notes");
  EXPECT_EQ(readAll(batch() + "/Docs/Deep/x"), "deep");
  // Folders made on the way must be open to their owner alone (0700). The mask drops the set-id
  // and sticky bits before the comparison.
  for (const std::string& folder : {root(), root() + "/Drive", batch(), batch() + "/Docs"}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
}

TEST_F(RecoveryFolder, NothingIsOverwritten) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> earlier;  // files already in the recovery root
    std::vector<std::pair<std::string, std::string>> edits;    // drive path, contents
    std::vector<std::string> expected;                         // tree of the batch folder, as "path=contents"
    std::string batchName;
  };
  // A clash adds " (2)" before the extension, so a second a.txt becomes "a (2).txt", while .env
  // counts as all name and becomes ".env (2)". When the file "a" is already there and "a/b" needs
  // a folder, the folder is the one renamed, giving "a (2)/b". A taken batch name gets " 2"
  // without brackets.
  const std::vector<Case> cases{
      {"a batch of the same second exists",
       {{"Drive/" + kBatch + "/a.txt", "older"}},
       {{"a.txt", "newer"}},
       {"a.txt=newer"},
       kBatch + " 2"},
      {"the same drive path twice",
       {},
       {{"a.txt", "first"}, {"a.txt", "second"}},
       {"a (2).txt=second", "a.txt=first"},
       kBatch},
      {"a file where a folder is needed",
       {},
       {{"a", "file"}, {"a/b", "inside"}},
       {"a (2)/", "a (2)/b=inside", "a=file"},
       kBatch},
      {"a folder where a file is wanted",
       {},
       {{"a/b", "inside"}, {"a", "file"}},
       {"a (2)=file", "a/", "a/b=inside"},
       kBatch},
      {"a hidden name keeps its dot", {}, {{".env", "one"}, {".env", "two"}}, {".env (2)=two", ".env=one"}, kBatch},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the files of the previous case must go or they would cause
    // clashes of their own.
    fs::remove_all(root());
    for (const auto& [path, contents] : c.earlier) writeAll(root() + "/" + path, contents);
    std::vector<UnsentEdit> edits;
    // Staged files are named by index because two edits may share a drive path and still need
    // separate sources.
    for (std::size_t i = 0; i < c.edits.size(); ++i) {
      edits.push_back({stage(std::to_string(i), c.edits[i].second), c.edits[i].first});
    }
    const auto report = moveToRecovery(root(), "Drive", edits, kWhen, utc);
    ASSERT_TRUE(report) << c.what << ": " << report.error().localizedDescriptionText();
    EXPECT_EQ(report->folder, root() + "/Drive/" + c.batchName) << c.what;
    EXPECT_TRUE(report->left.empty()) << c.what;
    std::vector<std::string> tree;
    for (const auto& entry : treeOf(report->folder)) {
      tree.push_back(entry.ends_with("/") ? entry : entry + "=" + readAll(report->folder + "/" + entry));
    }
    // Appending the contents changes the order: "a" sorts before "a (2)/", but "a=file" sorts
    // after it, since a space is lower than an equals sign.
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(tree, c.expected) << c.what;
    for (const auto& [path, contents] : c.earlier) EXPECT_EQ(readAll(root() + "/" + path), contents) << c.what;
  }
}

TEST_F(RecoveryFolder, AcrossFileSystemsTheCopyKeepsBytesAndTime) {
  // /dev/shm is a tmpfs; the temporary home is on the disk.
  struct stat shm {
  }, disk{};
  // Differing device numbers prove two file systems, where a plain rename fails and the bytes have
  // to be copied.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home_.path().c_str(), &disk) != 0 || shm.st_dev == disk.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // folder name afterwards.
  std::string pattern = "/dev/shm/kestro-staging-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string staged = pattern + "/edit";
  const std::string bytes(300000, 'q');
  writeAll(staged, bytes);
  // Access and modification times are both set well in the past, so a copy that merely got the
  // current time would fail the check below.
  const struct timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), old, 0), 0);

  const auto report = moveToRecovery(root(), "Drive", {{staged, "Big/edit.bin"}}, kWhen, utc);
  ASSERT_TRUE(report) << report.error().localizedDescriptionText();
  ASSERT_EQ(report->moved.size(), 1u);
  const std::string recovered = batch() + "/Big/edit.bin";
  EXPECT_EQ(report->moved[0].recoveredFile, recovered);
  EXPECT_EQ(readAll(recovered), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(recovered.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(treeOf(batch()), (std::vector<std::string>{"Big/", "Big/edit.bin"})) << "a temporary was left";
  fs::remove_all(pattern);
}

// A small tmpfs mounted as the recovery root, unmounted whatever happens.
class SmallFileSystem {
 public:
  // Mounting needs privileges, so a refusal is recorded for the test to skip on. The mount point
  // has to exist before the call.
  explicit SmallFileSystem(const std::string& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  // A lazy unmount succeeds even while something under it is still open. As a local of the test,
  // this object is destroyed before the fixture's home, so the mount is gone by then.
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST_F(RecoveryFolder, ACopyThatCannotFinishLeavesTheStagedFile) {
  SmallFileSystem small(root());
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  // 1,048,576 bytes cannot fit in the 64 KiB mount, whereas the one-byte file after it can once
  // the partial copy's space is free again.
  const std::string big(1 << 20, 'b');
  const std::vector<UnsentEdit> edits{{stage("big", big), "big.bin"}, {stage("small", "s"), "small.txt"}};

  const auto report = moveToRecovery(root(), "Drive", edits, kWhen, utc);
  ASSERT_TRUE(report) << report.error().localizedDescriptionText();
  // One file's failure does not fail the call: the report still succeeds and lists that edit under
  // left with its own error code.
  ASSERT_EQ(report->left.size(), 1u);
  EXPECT_EQ(report->left[0].drivePath, "big.bin");
  EXPECT_EQ(report->left[0].stagedFile, edits[0].stagedFile);
  EXPECT_EQ(report->left[0].error.code, ENOSPC);
  EXPECT_EQ(readAll(edits[0].stagedFile), big) << "the staged bytes must stay";
  ASSERT_EQ(report->moved.size(), 1u);
  EXPECT_EQ(readAll(batch() + "/small.txt"), "s");
  EXPECT_FALSE(fs::exists(edits[1].stagedFile));
  EXPECT_EQ(treeOf(batch()), std::vector<std::string>{"small.txt"}) << "a partial copy was left";
}

// A missing source gives ENOENT and a directory gives EINVAL. Both come before the good file, so
// its move shows that the loop carries on past failures.
TEST_F(RecoveryFolder, StagedFilesThatCannotMoveAreListedAndTheRestMoves) {
  fs::create_directories(staging() + "/a-folder");
  const std::vector<UnsentEdit> edits{
      {staging() + "/missing", "gone.txt"}, {staging() + "/a-folder", "folder.txt"}, {stage("ok", "fine"), "ok.txt"}};
  const auto report = moveToRecovery(root(), "Drive", edits, kWhen, utc);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->left.size(), 2u);
  EXPECT_EQ(report->left[0].drivePath, "gone.txt");
  EXPECT_EQ(report->left[0].error.code, ENOENT);
  EXPECT_EQ(report->left[1].drivePath, "folder.txt");
  EXPECT_EQ(report->left[1].error.code, EINVAL);
  EXPECT_TRUE(fs::is_directory(staging() + "/a-folder"));
  ASSERT_EQ(report->moved.size(), 1u);
  EXPECT_EQ(readAll(batch() + "/ok.txt"), "fine");
}

TEST_F(RecoveryFolder, BadInputTouchesNothing) {
  const std::string staged = stage("edit", "keep me");
  struct Case {
    std::string root;
    std::string label;
    std::string drivePath;
  };
  // The drive paths cover an empty path, an absolute one, empty components ("a//b" has one between
  // the slashes), and dot or dot-dot components. The last three rows keep a valid drive path and
  // spoil the label or the root instead.
  const std::vector<Case> cases{
      {root(), "Drive", ""},
      {root(), "Drive", "/abs.txt"},
      {root(), "Drive", "a//b"},
      {root(), "Drive", "a/"},
      {root(), "Drive", "../escape"},
      {root(), "Drive", "a/../../escape"},
      {root(), "Drive", "./a"},
      {root(), "", "a"},
      {root(), "..", "a"},
      {"relative/root", "Drive", "a"},
  };
  for (const auto& c : cases) {
    // The valid edit comes first on purpose: it would already have moved if paths were checked one
    // at a time, so its staying put shows that the whole batch is checked before anything is
    // touched.
    const auto report =
        moveToRecovery(c.root, c.label, {{stage("other", "x"), "fine.txt"}, {staged, c.drivePath}}, kWhen, utc);
    ASSERT_FALSE(report) << c.label << " " << c.drivePath;
    EXPECT_EQ(report.error().code, EINVAL) << c.drivePath;
    EXPECT_TRUE(report.error().localizedDescription.has_value());
    EXPECT_EQ(readAll(staged), "keep me");
    EXPECT_EQ(readAll(staging() + "/other"), "x");
    EXPECT_FALSE(fs::exists(root())) << "something was written for " << c.drivePath;
  }
}

// The slash in "Work/Team" becomes a dash, so a label adds exactly one level under the root. With
// no edits the call succeeds with an empty folder path and creates nothing for the label.
TEST_F(RecoveryFolder, LabelsBecomeOneFolderAndAnEmptyBatchMakesNone) {
  const auto report = moveToRecovery(root(), "Work/Team", {{stage("e", "x"), "e.txt"}}, kWhen, utc);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->folder, root() + "/Work-Team/" + kBatch);
  const auto empty = moveToRecovery(root(), "Other", {}, kWhen, utc);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->folder.empty());
  EXPECT_FALSE(fs::exists(root() + "/Other"));
}

TEST_F(RecoveryFolder, RootFollowsTheDataHome) {
  struct Case {
    const char* dataHome;  // nullptr: unset
    const char* home;
    std::string expected;  // empty: an error
  };
  // An absolute data home wins, even with no home set. Unset, empty or relative values fall back
  // to .local/share under the home, which must itself be absolute or the result is EINVAL.
  const std::vector<Case> cases{
      {"/x/data", "/h", "/x/data/Kestro Recovery"},
      {"/x/data", nullptr, "/x/data/Kestro Recovery"},
      {"relative/data", "/h", "/h/.local/share/Kestro Recovery"},
      {nullptr, "/h", "/h/.local/share/Kestro Recovery"},
      {"", "/h", "/h/.local/share/Kestro Recovery"},
      {nullptr, "relative", ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    const auto root = recoveryRootFor(c.dataHome, c.home);
    if (c.expected.empty()) {
      // The value is streamed only when the assertion fails, which is when there is one to read.
      ASSERT_FALSE(root) << *root;
      EXPECT_EQ(root.error().code, EINVAL);
    } else {
      ASSERT_TRUE(root) << root.error().localizedDescriptionText();
      EXPECT_EQ(*root, c.expected);
    }
  }
}

}  // namespace
}  // namespace fpd
