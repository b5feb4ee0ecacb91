// forgetful_fs on its own: after a power cut its backing folder holds what a
// disk must hold (everything synced) and nothing a disk may have forgotten.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "forgetful_mount.h"
#include "temporary_folder.h"

namespace {

namespace fs = std::filesystem;

// Writes `contents` to `path` (created or truncated), synced when asked.
void put(const std::string& path, const std::string& contents, bool sync = false, int flags = O_TRUNC) {
  // `flags` replaces O_TRUNC instead of adding to it, so passing O_APPEND keeps the old bytes. A
  // failed ASSERT returns from this helper only: the test is marked failed, but the caller's next
  // steps still run.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  if (sync) {
    ASSERT_EQ(::fsync(fd), 0);
  }
  ::close(fd);
}

// Works for a file or a folder, as a read-only descriptor is enough for fsync. On a folder it
// makes the names in it durable, not the bytes of its files.
void sync(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::fsync(fd), 0) << path;
  ::close(fd);
}

// A file's contents, or "absent".
std::string contents(const std::string& path) {
  if (!fs::exists(path)) return "absent";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Steps through the mount at `m`, then what the backing folder holds after
// the power is cut (relative path -> contents or "absent"). Before the steps
// the backing folder holds a.txt ("old") and b.txt ("b"), on the disk.
struct Case {
  const char* name;
  std::function<void(const std::string& m)> steps;
  // Only the paths listed here are checked. A folder that must exist is written as "", the same as
  // an empty file.
  std::map<std::string, std::string> after;
};

// The cases rest on two separate promises: a file's fsync keeps its bytes, and its folder's fsync
// keeps its name. A new file needs both to survive.
const Case kCases[] = {
    {"write, no sync", [](auto m) { put(m + "/a.txt", "new"); }, {{"a.txt", "old"}}},
    {"write, fsync", [](auto m) { put(m + "/a.txt", "new", true); }, {{"a.txt", "new"}}},
    {"append, no sync", [](auto m) { put(m + "/a.txt", "+more", false, O_APPEND); }, {{"a.txt", "old"}}},
    {"append, fdatasync",
     [](auto m) {
       // The file goes back to its last sync, not to its state at the mount: "old" and "+more"
       // stay, and "+lost", written after the fdatasync, goes.
       const int fd = ::open((m + "/a.txt").c_str(), O_WRONLY | O_APPEND);
       ASSERT_EQ(::write(fd, "+more", 5), 5);
       ASSERT_EQ(::fdatasync(fd), 0);
       ASSERT_EQ(::write(fd, "+lost", 5), 5);
       ::close(fd);
     },
     {{"a.txt", "old+more"}}},
    {"create, fsync the file only", [](auto m) { put(m + "/c.txt", "new", true); }, {{"c.txt", "absent"}}},
    {"create, fsync the folder only",
     [](auto m) {
       // The name is durable but the bytes never were, so the file comes back empty rather than
       // absent.
       put(m + "/c.txt", "new");
       sync(m);
     },
     {{"c.txt", ""}}},
    {"create, fsync the file and its folder",
     [](auto m) {
       put(m + "/c.txt", "new", true);
       sync(m);
     },
     {{"c.txt", "new"}}},
    {"a new folder not synced in its parent takes its synced files with it",
     [](auto m) {
       // The file and its name in d are both synced, but d's own name in its parent is not, and
       // losing d loses all below it.
       fs::create_directory(m + "/d");
       put(m + "/d/c.txt", "new", true);
       sync(m + "/d");
     },
     {{"d/c.txt", "absent"}, {"d", "absent"}}},
    {"rename, no folder sync",
     [](auto m) { fs::rename(m + "/a.txt", m + "/z.txt"); },
     {{"a.txt", "old"}, {"z.txt", "absent"}}},
    {"rename over a file, no folder sync",
     [](auto m) { fs::rename(m + "/a.txt", m + "/b.txt"); },
     {{"a.txt", "old"}, {"b.txt", "b"}}},
    {"atomic replace: write, fsync, rename, fsync the folder",
     [](auto m) {
       // The order matters: the bytes are synced before the rename, so that a.txt names either the
       // old file or the whole new one at any cut.
       put(m + "/a.tmp", "new", true);
       fs::rename(m + "/a.tmp", m + "/a.txt");
       sync(m);
     },
     {{"a.txt", "new"}, {"a.tmp", "absent"}}},
    {"atomic replace without the file's fsync",
     [](auto m) {
       // Here the folder sync keeps the rename while the renamed file's bytes were never synced,
       // so "old" is replaced by an empty file.
       put(m + "/a.tmp", "new");
       fs::rename(m + "/a.tmp", m + "/a.txt");
       sync(m);
     },
     {{"a.txt", ""}, {"a.tmp", "absent"}}},
    {"rename into another folder, only that folder synced",
     [](auto m) {
       fs::create_directory(m + "/d");
       // Makes d itself durable first; otherwise the cut would take it away together with the file
       // moved into it.
       sync(m);
       fs::rename(m + "/a.txt", m + "/d/a.txt");
       // Syncing the target folder settles the whole move: the old name is gone as well, though
       // its folder was not synced after the rename.
       sync(m + "/d");
     },
     {{"a.txt", "absent"}, {"d/a.txt", "old"}}},
    {"unlink, no folder sync", [](auto m) { fs::remove(m + "/a.txt"); }, {{"a.txt", "old"}}},
    {"unlink, folder synced",
     [](auto m) {
       fs::remove(m + "/a.txt");
       sync(m);
     },
     {{"a.txt", "absent"}}},
    {"an unlinked file comes back with its synced contents",
     [](auto m) {
       // Two changes have to come undone: the removal, and before it the unsynced overwrite. The
       // file returns as "old", not as "new".
       put(m + "/a.txt", "new");
       fs::remove(m + "/a.txt");
     },
     {{"a.txt", "old"}}},
    {"folders: mkdir and rmdir come undone",
     [](auto m) {
       fs::create_directory(m + "/d");
       sync(m);
       fs::remove(m + "/d");
       fs::create_directory(m + "/e");
     },
     {{"d", ""}, {"e", "absent"}}},
};

// Gives each test its own backing and mount folders. The disk is a local of the test body, so it
// is destroyed before TearDown removes them.
class ForgetfulFs : public ::testing::Test {
 protected:
  std::string root_ = newTemporaryFolder("forgetful-fs");
  std::string backing_ = root_ + "/backing";
  std::string mount_ = root_ + "/mount";
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
};

TEST_F(ForgetfulFs, KeepsWhatWasSyncedAndForgetsTheRestOnAPowerCut) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backing_);
    fs::create_directories(backing_);
    // Written straight to the backing folder before the mount, so these files count as already on
    // the disk and are what a cut goes back to.
    put(backing_ + "/a.txt", "old");
    put(backing_ + "/b.txt", "b");
    ForgetfulMount disk(backing_, mount_);
    ASSERT_TRUE(disk.mounted());
    c.steps(mount_);
    // The backing folder is put back only once the file system has been unmounted, so it must not
    // be read before this returns.
    ASSERT_TRUE(disk.cutPower());
    for (const auto& [path, expected] : c.after) {
      const std::string real = backing_ + "/" + path;
      // A folder cannot be read as a file, so one that exists is compared as "", while a missing
      // one falls through to "absent".
      EXPECT_EQ(fs::is_directory(real) ? "" : contents(real), expected) << path;
    }
  }
}

TEST_F(ForgetfulFs, AfterTheCutEveryOperationFails) {
  ForgetfulMount disk(backing_, mount_);
  put(mount_ + "/a.txt", "new", true);
  // Opened before the cut, so that the write below fails on a handle that was good, while the
  // later open tests a new path.
  const int fd = ::open((mount_ + "/a.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  disk.cut();
  EXPECT_EQ(::write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::open((mount_ + "/b.txt").c_str(), O_WRONLY | O_CREAT, 0644), -1);
  ::close(fd);
  ASSERT_TRUE(disk.unmount());
  // The file's bytes were synced but its folder was not, so the name is lost and the contents with
  // it.
  EXPECT_EQ(contents(backing_ + "/a.txt"), "absent");
  EXPECT_EQ(contents(backing_ + "/b.txt"), "absent");
}

// With --entries-durable, folder changes stay and only unsynced bytes go.
TEST_F(ForgetfulFs, WithEntriesDurableOnlyBytesAreForgotten) {
  fs::create_directories(backing_);
  put(backing_ + "/a.txt", "old");
  put(backing_ + "/b.txt", "b");
  ForgetfulMount disk(backing_, mount_);
  // The constructor has already mounted the disk in its default mode. An unmount without a cut
  // changes nothing in the backing folder, so it can be mounted again with durable entries.
  ASSERT_TRUE(disk.unmount());
  ASSERT_TRUE(disk.mount(true));
  put(mount_ + "/c.txt", "new", true);
  put(mount_ + "/b.txt", "lost");
  fs::rename(mount_ + "/a.txt", mount_ + "/z.txt");
  ASSERT_TRUE(disk.cutPower());
  EXPECT_EQ(contents(backing_ + "/c.txt"), "new");
  EXPECT_EQ(contents(backing_ + "/b.txt"), "b");
  EXPECT_EQ(contents(backing_ + "/a.txt"), "absent");
  EXPECT_EQ(contents(backing_ + "/z.txt"), "old");
}

// An SQLite database in WAL mode: a commit under synchronous=FULL survives a
// cut; under NORMAL the database still opens whole, and holds what was
// checkpointed.
TEST_F(ForgetfulFs, SqliteInWalModeKeepsWhatItsSyncModePromises) {
  struct SqliteCase {
    const char* synchronous;
    const char* rowsAfter;
  };
  // FULL syncs the log at each commit, so "two" survives. NORMAL leaves that to checkpoints, so
  // "two" is lost with the unsynced end of the log.
  for (const auto& c : {SqliteCase{"FULL", "one,two"}, SqliteCase{"NORMAL", "one"}}) {
    SCOPED_TRACE(c.synchronous);
    fs::remove_all(backing_);
    ForgetfulMount disk(backing_, mount_);
    const std::string file = mount_ + "/store.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The checkpoint copies "one" from the log into the database file and syncs it there, which is
    // why both modes keep that row. Its FULL is a checkpoint mode and has nothing to do with the
    // synchronous setting.
    const std::string setUp = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + c.synchronous +
                              "; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('one'); PRAGMA wal_checkpoint(FULL);";
    ASSERT_EQ(sqlite3_exec(db, setUp.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // SQLite syncs the folder for its log but not for a new database file.
    sync(mount_);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO t VALUES('two')", nullptr, nullptr, nullptr), SQLITE_OK);
    // The cut must come before the close: closing the last connection checkpoints the log, which
    // would make "two" durable under NORMAL as well.
    disk.cut();
    sqlite3_close(db);
    ASSERT_TRUE(disk.unmount());

    ASSERT_TRUE(disk.mount());
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string rows;
    // Joins the first column of the rows with commas, as in "one,two". It captures nothing so that
    // it converts to SQLite's C callback, and returns 0 because any other value would stop the
    // query.
    auto collect = [](void* out, int, char** values, char**) {
      auto& text = *static_cast<std::string*>(out);
      text += (text.empty() ? "" : ",") + std::string(values[0]);
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, "SELECT v FROM t ORDER BY rowid", collect, &rows, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(rows, c.rowsAfter);
    std::string check;
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA integrity_check", collect, &check, nullptr), SQLITE_OK);
    // The check gives the single row "ok" for a sound database; problems would come as other rows.
    EXPECT_EQ(check, "ok");
    sqlite3_close(db);
    ASSERT_TRUE(disk.unmount());
  }
}

}  // namespace
