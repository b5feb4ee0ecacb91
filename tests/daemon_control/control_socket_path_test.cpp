// Where fileproviderd and fileproviderctl meet: the runtime folder when the
// session has one, else an owner-only folder under the state directory.
#include "daemon/control_socket_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "temp_home.h"

namespace {

using runtime::daemon::controlSocketPathFor;
using runtime::daemon::prepareControlSocketPathFor;

// The state directory the tests give: the one the registry uses in the test's home.
std::string stateDirectory(const TempHome& home) { return home.path() + "/.local/state/kestro-fileprovider"; }

// Each row is one call of controlSocketPathFor. The last three rows have no usable runtime folder
// for different reasons, and they all expect the extra "run" level under the state directory.
struct PathCase {
  const char* name;
  // std::nullopt reaches the call as a null pointer, while "" reaches it as a pointer to an empty
  // string; both must count as no runtime folder.
  std::optional<std::string> runtimeDir;  // relative to the home when not absolute-looking
  std::string stateDirectory;             // likewise
  std::string expected;                   // relative to the home
};

// "~" in a case stands for the temporary home.
std::optional<std::string> expand(const std::optional<std::string>& value, const std::string& home) {
  // Only a leading "~" is replaced, so with home "/tmp/h" the value "~/run" becomes "/tmp/h/run".
  // Null, "" and "run" pass through untouched, which keeps the empty and relative cases what they
  // claim to be.
  if (!value || value->empty() || value->front() != '~') return value;
  return home + value->substr(1);
}

TEST(ControlSocketPath, FollowsRuntimeDirectoryElseStateDirectory) {
  const PathCase cases[] = {
      {"runtime dir", "~/run", "~/state", "~/run/kestro-fileproviderd.sock"},
      {"runtime dir with slash", "~/run/", "~/state", "~/run/kestro-fileproviderd.sock"},
      {"no runtime dir", std::nullopt, "~/state", "~/state/run/kestro-fileproviderd.sock"},
      {"empty runtime dir", "", "~/state", "~/state/run/kestro-fileproviderd.sock"},
      {"relative runtime dir", "run", "~/state", "~/state/run/kestro-fileproviderd.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so the existence checks at the end cannot be answered by a folder
    // from an earlier round.
    TempHome home;
    // Held in a local because the call below takes a raw pointer into this string.
    const auto runtimeDir = expand(c.runtimeDir, home.path());
    const auto path =
        controlSocketPathFor(runtimeDir ? runtimeDir->c_str() : nullptr, *expand(c.stateDirectory, home.path()));
    ASSERT_TRUE(path) << path.error().description();
    EXPECT_EQ(*path, *expand(c.expected, home.path()));
    // Finding the path creates nothing.
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/state"));
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/run"));
  }
}

TEST(ControlSocketPath, PreparingCreatesAnOwnerOnlyRunFolder) {
  TempHome home;
  // The null runtime folder forces the fallback. stateDirectory() only builds a string, so this
  // test itself creates no part of that path.
  const auto path = prepareControlSocketPathFor(nullptr, stateDirectory(home));
  ASSERT_TRUE(path) << path.error().description();
  const std::string folder = home.path() + "/.local/state/kestro-fileprovider/run";
  EXPECT_EQ(*path, folder + "/kestro-fileproviderd.sock");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well, so the folder must have exactly
  // 0700 and nothing besides.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(ControlSocketPath, PreparingNarrowsAWideRunFolder) {
  TempHome home;
  const std::string folder = home.path() + "/.local/state/kestro-fileprovider/run";
  std::filesystem::create_directories(folder);
  // The mode is set explicitly because create_directories is subject to the umask: with 022 the
  // folder would start at 0755 rather than 0777.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_TRUE(prepareControlSocketPathFor(nullptr, stateDirectory(home)));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(ControlSocketPath, PreparingRefusesAFileInPlaceOfTheRunFolder) {
  TempHome home;
  const std::string folder = home.path() + "/.local/state/kestro-fileprovider";
  std::filesystem::create_directories(folder);
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the path is prepared.
  std::ofstream(folder + "/run") << "not a folder";
  const auto path = prepareControlSocketPathFor(nullptr, stateDirectory(home));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().code, ENOTDIR);
  // The refusal must also leave the file in place: preparing may not delete it to make room for
  // the folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/run"));
}

TEST(ControlSocketPath, PreparingLeavesTheRuntimeDirectoryAlone) {
  TempHome home;
  const std::string runtimeDir = home.path() + "/run";
  std::filesystem::create_directories(runtimeDir);
  // 0755 is wider than the 0700 demanded of the fallback folder, so finding it unchanged below
  // shows that narrowing applies to the fallback folder alone.
  ASSERT_EQ(::chmod(runtimeDir.c_str(), 0755), 0);
  const auto path = prepareControlSocketPathFor(runtimeDir.c_str(), stateDirectory(home));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, runtimeDir + "/kestro-fileproviderd.sock");
  struct stat st {};
  ASSERT_EQ(::stat(runtimeDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // With a runtime folder given, the fallback must not be created as a side effect.
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.local/state/kestro-fileprovider/run"));
}

TEST(ControlSocketPath, APathTooLongForASocketAddressIsAClearError) {
  TempHome home;
  // On Linux sun_path has 108 bytes, so the 120 letters alone overflow it, however short the
  // home's path is. The folder is never created; the length by itself has to cause the error.
  const std::string runtimeDir = home.path() + "/" + std::string(120, 'r');
  const auto path = controlSocketPathFor(runtimeDir.c_str(), stateDirectory(home));
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().code, ENAMETOOLONG);
  EXPECT_NE(path.error().localizedDescriptionText().find("longer than a Unix socket address allows"),
            std::string::npos);
}

}  // namespace
