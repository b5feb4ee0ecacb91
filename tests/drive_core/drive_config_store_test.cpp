/*
 * Exercises the session store on real files below a temporary home: where the file lives, what a
 * write leaves on disk, and how reads tell an absent session from a broken one. For an absent
 * file, read() gives an error while readIfPresent() succeeds with an empty optional; for a broken
 * file both fail. Each test creates its TempHome before calling the store, since the store's paths
 * resolve below it, and the tests about logging install a CapturedLog before the reads they
 * examine.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "drive_core/bundle_identifiers.h"
#include "drive_core/drive_config_store.h"
#include "drive_core/drive_support_folder.h"
#include "platform/logger.h"
#include "temp_home.h"
#include "unreadable_files.h"

namespace fs = std::filesystem;
using drive_core::DriveConfigStore::filePath;
using drive_core::DriveConfigStore::read;
using drive_core::DriveConfigStore::readIfPresent;
using drive_core::DriveConfigStore::remove;
using drive_core::DriveConfigStore::write;

namespace {

const platform::DomainIdentifier kDomain{"kestro-domain"};
const drive_core::DriveSessionConfig kSession{"https://k.example", "u-1", {{"authorization", "Bearer t"}}, 2};

// Spells the location out instead of asking DriveSupportFolder, so that a change of layout fails
// the test.
std::string expectedSupportFolder(const TempHome& home) {
  return home.path() + "/Library/Containers/" + std::string(drive_core::hostBundleIdentifier) +
         ".file-provider/Data/Library/Application Support/KestroDesktopDrive";
}

// Collects the log records for the life of the object.
class CapturedLog {
 public:
  // The sink keeps a pointer to this object, so the object must stay in place while it is
  // installed; the mutex member already rules out copying and moving it.
  CapturedLog() {
    platform::Logger::setCaptureSink([this](const platform::Logger::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  // Removes the sink before the members are destroyed, so later records do not reach a dead
  // object.
  ~CapturedLog() { platform::Logger::setCaptureSink(nullptr); }
  // Returns a copy made under the lock, which a test can go through while further records arrive.
  std::vector<platform::Logger::Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<platform::Logger::Record> records_;
};

TEST(DriveConfigStore, TheSessionFileLivesInTheExtensionsContainer) {
  TempHome home;
  EXPECT_EQ(drive_core::DriveSupportFolder::directory(false).value(), expectedSupportFolder(home));
  EXPECT_EQ(filePath(kDomain, false).value(), expectedSupportFolder(home) + "/session-kestro-domain.json");
}

TEST(DriveConfigStore, AMissingSessionIsNotAuthenticatedAbsentOrNothingToRemove) {
  TempHome home;
  CapturedLog log;
  auto missing = read(kDomain);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), platform::Error::fileProvider(platform::fileprovider_error::kNotAuthenticated));
  auto absent = readIfPresent(kDomain);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(remove(kDomain));
  EXPECT_TRUE(log.records().empty()) << "a missing session is not logged";
  EXPECT_FALSE(fs::exists(home.path() + "/Library")) << "reading and removing never create the folder";
}

TEST(DriveConfigStore, WriteCreatesTheFolderAndAnOwnerOnlyFileWhateverTheUmask) {
  TempHome home;
  // With a mask of 0 the system strips no permission bits, so the mode 0600 checked below has to
  // come from the store. A file created with mode 0666 would keep it and fail here, while a strict
  // mask could have hidden that.
  const mode_t old = ::umask(0);
  ASSERT_TRUE(write(kSession, kDomain));
  ::umask(old);
  const std::string path = filePath(kDomain, false).value();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the nine permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(kDomain).value(), kSession);
  EXPECT_EQ(readIfPresent(kDomain).value(), kSession);

  drive_core::DriveSessionConfig replaced = kSession;
  // The second write is shorter than the first. Comparing the whole text shows that nothing of the
  // old file remains and that unset optionals are left out, not written as null.
  replaced.userId.reset();
  replaced.structureVersion.reset();
  ASSERT_TRUE(write(replaced, kDomain));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"baseUrl":"https://k.example","authHeaders":{"authorization":"Bearer t"}})");

  ASSERT_TRUE(remove(kDomain));
  EXPECT_FALSE(fs::exists(path));
}

TEST(DriveConfigStore, AnUndecodableFileIsLoggedAndItsDecodingErrorReturned) {
  TempHome home;
  CapturedLog log;
  // Passing true also creates the support folder, which the stream below needs because it creates
  // no folders itself.
  const std::string path = filePath(kDomain, true).value();
  // This is valid JSON without "authHeaders", so decoding fails rather than parsing.
  std::ofstream(path) << R"({"baseUrl":"https://k.example","userId":"u"})";

  auto result = read(kDomain);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().domain, "NSCocoaErrorDomain");
  // A damaged file must stay distinct from a missing session, which read() reports as not
  // authenticated.
  EXPECT_NE(result.error().code, platform::fileprovider_error::kNotAuthenticated);
  auto viaIfPresent = readIfPresent(kDomain);
  ASSERT_FALSE(viaIfPresent);
  EXPECT_EQ(viaIfPresent.error(), result.error());

  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  const auto& r = records.back();
  EXPECT_EQ(r.level, "error");
  EXPECT_EQ(r.category, "session");
  EXPECT_EQ(r.subsystem, std::string(drive_core::hostBundleIdentifier) + ".file-provider");
  EXPECT_EQ(r.message,
            "Session read failed for kestro-domain at " + path + ": " + result.error().localizedDescriptionText());
}

TEST(DriveConfigStore, ASessionFileThatIsNoRegularFileOrTooLargeFailsAtOnceNamingIt) {
  TempHome home;
  const std::string path = filePath(kDomain, true).value();
  for (const auto& bad : unreadableFiles()) {
    placeUnreadable(bad, path, drive_core::DriveConfigStore::kMaxFileBytes);
    // A new capture on each pass means the check for a record cannot be met by one left from the
    // previous kind of file.
    CapturedLog log;
    auto result = read(kDomain);
    ASSERT_FALSE(result) << bad.name;
    EXPECT_TRUE(result.error().is(platform::kCocoaErrorDomain, bad.code))
        << bad.name << ": " << result.error().description();
    EXPECT_NE(result.error().localizedDescriptionText().find(path), std::string::npos) << bad.name;
    EXPECT_FALSE(readIfPresent(kDomain)) << bad.name;
    ASSERT_FALSE(log.records().empty()) << bad.name;
    EXPECT_EQ(log.records().back().level, "error") << bad.name;
  }
}

TEST(DriveConfigStore, ADomainIdentifierThatWouldLeaveTheFolderIsRefused) {
  TempHome home;
  ASSERT_TRUE(write(kSession, kDomain));  // the support folder exists, with a valid session in it
  const std::string outside = home.path() + "/Library/Containers/victim.json";
  // The explicit length 3 keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "a".
  for (const std::string& bad :
       std::vector<std::string>{"../../../../victim", "a/b", ".", "..", std::string("a\0b", 3)}) {
    const platform::DomainIdentifier domain{bad};
    auto w = write(kSession, domain);
    ASSERT_FALSE(w) << bad;
    EXPECT_EQ(w.error().domain, "NSCocoaErrorDomain");
    EXPECT_FALSE(read(domain));
    EXPECT_FALSE(readIfPresent(domain));
    EXPECT_FALSE(remove(domain));
  }
  EXPECT_FALSE(fs::exists(outside));
  std::size_t files = 0;
  // Walks the whole home, so a stray regular file counts wherever in it a refused identifier might
  // have led. Each regular file adds 1, and the session written at the start accounts for the
  // expected total.
  for (auto& e : fs::recursive_directory_iterator(home.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "only the valid session file exists";
}

}  // namespace
