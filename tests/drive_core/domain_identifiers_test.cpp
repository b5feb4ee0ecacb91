#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive_core/domain_identifiers.h"
#include "drive_core/drive_config_store.h"
#include "drive_core/drive_enumeration_snapshot_store.h"
#include "temp_home.h"

namespace {

using drive_core::DomainIdentifiers::check;
using drive_core::DomainIdentifiers::kMaxBytes;

TEST(DomainIdentifiers, RefusesWhatCannotNameTheDomainsFilesSayingWhy) {
  struct Case {
    std::string identifier;
    std::string reason;  // a piece of the error's wording
  };
  const std::vector<Case> cases = {
      {"", "is empty"},
      {".", "name folders"},
      {"..", "name folders"},
      {"/", "contains"},
      {"a/../../x", "contains"},
      {std::string("a\0b", 3), "NUL"},
      {"caf\xC3", "not UTF-8"},
      {std::string(kMaxBytes + 1, 'd'), std::to_string(kMaxBytes + 1) + " bytes long"},
      // Bytes, not characters, count: 79 two-byte characters are 158 bytes.
      {[] {
         std::string text;
         for (int i = 0; i < 79; ++i) text += "\xC3\xA9";
         return text;
       }(),
       "158 bytes long"},
      // Within the byte limit, but each byte other than a letter, a digit,
      // "-", "_" or "." is three in the daemon's folder name of the domain.
      {std::string(100, '+'), "would be 300 bytes long"},
      {std::string(86, ' '), "would be 258 bytes long"},
      {[] {
         std::string text;
         for (int i = 0; i < 78; ++i) text += "\xC3\xA9";
         return text;
       }(),
       "would be 468 bytes long"},
  };
  for (const auto& c : cases) {
    const auto status = check(platform::DomainIdentifier{c.identifier});
    ASSERT_FALSE(status) << c.reason;
    EXPECT_TRUE(status.error().is(platform::kCocoaErrorDomain, platform::cocoa_error::kFileWriteInvalidFileName));
    EXPECT_NE(status.error().localizedDescriptionText().find(c.reason), std::string::npos)
        << status.error().description();
  }
}

TEST(DomainIdentifiers, AcceptsOrdinaryIdentifiersUpToTheLimit) {
  for (const std::string& identifier :
       {std::string("drive-1"), std::string("a..b"), std::string("..."), std::string("caf\xC3\xA9 \xE2\x9C\x93"),
        std::string(kMaxBytes, 'd'), std::string(85, '+')}) {
    const auto status = check(platform::DomainIdentifier{identifier});
    EXPECT_TRUE(status) << identifier << ": " << status.error().description();
  }
}

// The daemon's folder of a domain: one name, the same for the same identifier.
TEST(DomainIdentifiers, AFolderNameKeepsLettersDigitsAndMarksAndEscapesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"drive-1_a.b", "drive-1_a.b"}, {".hidden", "%2Ehidden"}, {"a b", "a%20b"},
      {"caf\xC3\xA9", "caf%C3%A9"},   {"100%+", "100%25%2B"},   {"..", "%2E."},
  };
  for (const auto& [identifier, folder] : cases)
    EXPECT_EQ(drive_core::DomainIdentifiers::folderName(platform::DomainIdentifier{identifier}), folder) << identifier;
}

// The limit is what the file names made from an identifier allow: at it, the
// session and snapshot files (with the temporary files of their atomic
// writes) are written for real; one byte more is refused by both stores.
TEST(DomainIdentifiers, TheLongestAcceptedIdentifierNamesRealFiles) {
  TempHome home;
  const platform::DomainIdentifier longest{std::string(kMaxBytes, 'x')};
  drive_core::DriveEnumerationSnapshotStore store;
  const auto anchor = store.save(longest, "A", {platform::ItemIdentifier{"a"}});
  ASSERT_TRUE(anchor) << anchor.error().description();
  EXPECT_TRUE(store.currentAnchor(longest, "A").value());
  const drive_core::DriveSessionConfig session{"https://k.example", "u-1", {{"authorization", "Bearer t"}}, 2};
  const auto written = drive_core::DriveConfigStore::write(session, longest);
  ASSERT_TRUE(written) << written.error().description();
  EXPECT_TRUE(drive_core::DriveConfigStore::read(longest));

  const platform::DomainIdentifier over{std::string(kMaxBytes + 1, 'x')};
  const auto refused = store.save(over, "A", {platform::ItemIdentifier{"a"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, platform::cocoa_error::kFileWriteInvalidFileName);
  EXPECT_FALSE(drive_core::DriveConfigStore::write(session, over));
}

}  // namespace
