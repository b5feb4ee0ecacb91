/*
 * Exercises RegistryFile on a path inside a temporary home and then examines the bytes,
 * permissions and neighbouring files on disk. An update reads the file, hands the contents to a
 * callback and writes them back only if the callback succeeds. Tests therefore watch whether the
 * callback ran, which error came back and whether the file changed. Separate RegistryFile objects
 * on the same path see each other's work through the disk alone.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "registry_file.h"
#include "temp_home.h"
#include "unreadable_files.h"

using platform::FileProviderDomainRecord;
using platform::FileProviderRegistryContents;
using platform::linux_impl::RegistryFile;

namespace {

// Binary mode and stream buffer iterators keep every byte, white space included, so that two
// states of a file can be compared exactly.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

FileProviderDomainRecord record(std::string identifier, std::string displayName) {
  FileProviderDomainRecord r;
  r.provider = "com.example.host";
  r.domain = {platform::DomainIdentifier{std::move(identifier)}, std::move(displayName)};
  // The name is taken from the record because the parameter was moved from on the line before.
  r.userVisibleRoot = "/home/u/CloudStorage/Host-" + r.domain.displayName;
  return r;
}

class RegistryFileTest : public ::testing::Test {
 protected:
  TempHome home_;
  // Built from home_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string path_ = home_.path() + "/state/domains.json";
};

TEST_F(RegistryFileTest, WhatIsWrittenReadsBackUnchanged) {
  // Texts with quotes, control characters, NUL and non-ASCII survive the file.
  FileProviderRegistryContents contents;
  // The explicit length carries the text past its NUL. The eight characters a, quote, b,
  // backslash, c, newline, NUL and d, with the literal's closing NUL, make 9; without the length
  // the string would end at the newline.
  auto a = record(std::string("a\"b\\c\n\0d", 9), "Kestro \xC3\xB1");
  a.connected = false;
  a.disconnectReason = "La sesi\xC3\xB3n de Kestro se cerr\xC3\xB3.";
  a.signals = {platform::ItemIdentifier::workingSet(), platform::ItemIdentifier{"path:YQ=="}};
  // A count of 7 beside two signals shows that the stored number is read back and not worked out
  // anew from the list.
  a.signalCount = 7;
  contents.domains.push_back(a);
  contents.removedDomains.push_back(record("gone", "Old"));

  RegistryFile file(path_);
  ASSERT_TRUE(file.update([&](FileProviderRegistryContents& current) {
    current = contents;
    return platform::ok();
  }));
  auto read = file.read();
  ASSERT_TRUE(read) << read.error().description();
  EXPECT_EQ(*read, contents);

  // The file is the user's alone, and no temporary file is left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home_.path() + "/state")) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // domains.json and its lock file
}

TEST_F(RegistryFileTest, AMissingFileIsAnEmptyRegistry) {
  auto read = RegistryFile(path_).read();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->domains.empty());
  EXPECT_TRUE(read->removedDomains.empty());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(RegistryFileTest, ADamagedFileIsReportedAndNeverOverwritten) {
  // Broken syntax, a wrong top-level type, a record without its required fields and a "connected"
  // that is a string: a wrong shape counts as damage just as bad syntax does.
  const std::vector<std::string> damaged = {
      "{not json",
      "[]",
      R"({"domains":[{"provider":"p"}]})",
      R"({"domains":[{"provider":"p","identifier":"i","displayName":"d","connected":"yes","userVisibleRoot":"/r","signals":[]}]})",
  };
  for (const auto& text : damaged) {
    std::filesystem::create_directories(home_.path() + "/state");
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    RegistryFile file(path_);
    auto read = file.read();
    ASSERT_FALSE(read) << text;
    EXPECT_TRUE(read.error().is(platform::kCocoaErrorDomain, platform::cocoa_error::kFileReadCorruptFile)) << text;
    // The update has to fail before the callback runs. If a damaged file were taken for an empty
    // registry, the write that follows would wipe out the domains still in it.
    bool changed = false;
    auto status = file.update([&](FileProviderRegistryContents&) {
      changed = true;
      return platform::ok();
    });
    ASSERT_FALSE(status);
    EXPECT_FALSE(changed);
    EXPECT_EQ(slurp(path_), text);
  }
}

TEST_F(RegistryFileTest, ARegistryThatIsNoRegularFileOrTooLargeFailsAtOnceNamingIt) {
  // Each entry carries the error code it must lead to, and the registry's own size limit is passed
  // on for placing the file.
  for (const auto& bad : unreadableFiles()) {
    placeUnreadable(bad, path_, RegistryFile::kMaxFileBytes);
    RegistryFile file(path_);
    auto read = file.read();
    ASSERT_FALSE(read) << bad.name;
    EXPECT_TRUE(read.error().is(platform::kCocoaErrorDomain, bad.code))
        << bad.name << ": " << read.error().description();
    // The message must contain the path, so that the user can tell which file to look at.
    EXPECT_NE(read.error().localizedDescriptionText().find(path_), std::string::npos) << bad.name;
    bool changed = false;
    EXPECT_FALSE(file.update([&](FileProviderRegistryContents&) {
      changed = true;
      return platform::ok();
    })) << bad.name;
    EXPECT_FALSE(changed) << bad.name;
  }
}

TEST_F(RegistryFileTest, AFailedChangeWritesNothing) {
  RegistryFile file(path_);
  auto status = file.update([](FileProviderRegistryContents& contents) -> platform::Status {
    contents.domains.push_back(record("x", "X"));
    // The callback has already changed the contents when it fails. That change must be dropped,
    // and the callback's own error, code 42, must come back from update unaltered.
    return platform::fail(platform::Error::cocoa(42));
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, 42);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(RegistryFileTest, UnknownKeysAreIgnored) {
  std::filesystem::create_directories(home_.path() + "/state");
  std::ofstream(path_)
      << R"({"future":1,"domains":[{"provider":"p","identifier":"i","displayName":"d",)"
         R"("connected":true,"disconnectReason":null,"userVisibleRoot":"/r","signals":["s"],"x":[]}]})";
  auto read = RegistryFile(path_).read();
  ASSERT_TRUE(read) << read.error().description();
  ASSERT_EQ(read->domains.size(), 1u);
  EXPECT_EQ(read->domains[0].signals, std::vector<platform::ItemIdentifier>{{"s"}});
  // The text has no count of its own, so the count falls back to the length of the list: the
  // single signal "s" gives 1.
  EXPECT_EQ(read->domains[0].signalCount, 1);
}

// The rule, for given values: the environment is not changed here, since the
// process's own threads read it.
TEST_F(RegistryFileTest, TheStateFolderFollowsTheXdgRules) {
  struct Case {
    const char* xdgStateHome;  // nullptr: unset
    std::string expected;
  };
  // Only an absolute XDG_STATE_HOME is used. A relative, empty or unset one leads to .local/state
  // under the home folder.
  const std::vector<Case> cases = {
      {"/var/tmp/state-x", "/var/tmp/state-x/kestro-fileprovider"},
      {"relative/state", "/home/u/.local/state/kestro-fileprovider"},
      {"", "/home/u/.local/state/kestro-fileprovider"},
      {nullptr, "/home/u/.local/state/kestro-fileprovider"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistryFile::stateDirectoryFor(c.xdgStateHome, "/home/u"), c.expected)
        << (c.xdgStateHome ? c.xdgStateHome : "(unset)");
  }
}

// The default path applies the rule to this process's environment.
TEST_F(RegistryFileTest, TheDefaultPathIsTheRegistryInTheStateFolder) {
  auto home = platform::FileSystem::standard().homeDirectory();
  ASSERT_TRUE(home);
  auto path = RegistryFile::defaultPath();
  ASSERT_TRUE(path);
  // getenv returns null for an unset variable, which stateDirectoryFor accepts, as the null case
  // above shows.
  EXPECT_EQ(*path, RegistryFile::stateDirectoryFor(std::getenv("XDG_STATE_HOME"), *home) + "/domains.json");
}

}  // namespace

namespace {

// An update waits for the lock only so long: a process that holds it and
// hangs gives the next one a clear error instead of a hang of its own. Once
// the lock is free, updates go through again.
TEST_F(RegistryFileTest, AnUpdateBehindAHeldLockFailsAfterItsTimeLimit) {
  // Puts a domain into the file first, so that the blocked update's clear() would show as a change
  // in the bytes.
  ASSERT_TRUE(RegistryFile(path_).update([](FileProviderRegistryContents& c) {
    c.domains.push_back(record("a", "A"));
    return platform::ok();
  }));
  const auto before = slurp(path_);
  // The lock is on a separate file beside the registry, and it keeps out an update made by this
  // same process too.
  auto held = platform::FileSystem::standard().lockFile(path_ + ".lock");
  ASSERT_TRUE(held);
  const auto started = std::chrono::steady_clock::now();
  const auto status = RegistryFile(path_, std::chrono::milliseconds(300)).update([](FileProviderRegistryContents& c) {
    c.domains.clear();
    return platform::ok();
  });
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(platform::kCocoaErrorDomain, platform::cocoa_error::kFileLocking));
  EXPECT_NE(status.error().localizedDescriptionText().find(path_ + ".lock"), std::string::npos)
      << status.error().description();
  // Only the lower bound is checked: the update must use up its 300 ms before it gives up, but a
  // busy machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_EQ(slurp(path_), before);

  // Resets the lock owner inside the result, which frees the lock for the update below.
  held->reset();
  EXPECT_TRUE(RegistryFile(path_, std::chrono::milliseconds(300)).update([](FileProviderRegistryContents& c) {
    c.domains.clear();
    return platform::ok();
  }));
}

// An update removes what updates killed before their rename left behind, and
// nothing else.
TEST_F(RegistryFileTest, AnUpdateRemovesAbandonedTemporaryFiles) {
  // This first update creates the folder that the two files are placed in.
  ASSERT_TRUE(RegistryFile(path_).update([](FileProviderRegistryContents&) { return platform::ok(); }));
  const std::string folder = std::filesystem::path(path_).parent_path();
  // The names differ only in the middle: a UUID here, "notes" in the other. The clean-up must
  // therefore match the whole form and not just the prefix and the ending. The file is also brand
  // new, so age does not protect it.
  const std::string abandoned = folder + "/.domains.json.6F9619FF-8B86-D011-B42D-00C04FC964FF.tmp";
  const std::string unrelated = folder + "/.domains.json.notes.tmp";
  std::ofstream(abandoned) << "{";
  std::ofstream(unrelated) << "{";
  ASSERT_TRUE(RegistryFile(path_).update([](FileProviderRegistryContents&) { return platform::ok(); }));
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
}

}  // namespace
