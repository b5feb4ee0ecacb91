/*
 * Checks which entries of a folder listing are fit to become directory entries. One test gives
 * entryProblem single items and looks for the reason of each refusal; the other gives
 * acceptedEntries a whole listing with repeats and looks at what is kept. Both build path-based
 * items through entry().
 */
#include "listing_filter.h"

#include <gtest/gtest.h>

#include "drive_core/drive_paths.h"

namespace fpd {
namespace {

// Takes path and name separately so that a case can make them disagree, as with "K/D/x.txt" named
// "y.txt".
ReportedItem entry(const std::string& path, const std::string& name, const std::string& parentPath) {
  ReportedItem item;
  item.identifier = drive_core::DrivePaths::identifier(path).rawValue;
  item.parentIdentifier = drive_core::DrivePaths::identifier(parentPath).rawValue;
  item.name = name;
  return item;
}

TEST(ListingFilter, EntriesThatCannotBeDirectoryEntries) {
  const std::string folder = drive_core::DrivePaths::identifier("K/D").rawValue;
  struct Case {
    ReportedItem item;
    std::string problem;  // a part of the reason, or empty when acceptable
  };
  // The lengths 255 and 256 sit on either side of the limit, counted in bytes. The name with a NUL
  // is built with an explicit length of 3, or it would end at "a". The bytes ED A0 80 would encode
  // the surrogate U+D800, which UTF-8 does not allow.
  const std::vector<Case> cases = {
      {entry("K/D/a.txt", "a.txt", "K/D"), ""},
      {entry("K/D/", "", "K/D"), "empty name"},
      {entry("K/D/.", ".", "K/D"), "\".\""},
      {entry("K/D/..", "..", "K/D"), "\"..\""},
      {entry("K/D/a/b", "a/b", "K/D"), "\"/\""},
      {entry("K/D/a", std::string("a\0b", 3), "K/D"), "NUL"},
      {entry("K/D/x.txt", "y.txt", "K/D"), "not the folder's path plus the name"},
      {entry("K/E/x.txt", "x.txt", "K/E"), "is not the folder"},
      {entry("K/D/" + std::string(255, 'n'), std::string(255, 'n'), "K/D"), ""},
      {entry("K/D/" + std::string(256, 'n'), std::string(256, 'n'), "K/D"), "256 bytes"},
      {entry("K/D/" + std::string(600, 'n'), std::string(600, 'n'), "K/D"), "600 bytes"},
      {entry("K/D/a\xFF", "a\xFF", "K/D"), "not UTF-8"},
      {entry("K/D/\xED\xA0\x80", "\xED\xA0\x80", "K/D"), "not UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string problem = entryProblem(c.item, folder);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.item.name;
    } else {
      // Only a part of the reason is matched, so the rest of its wording can change freely.
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.item.name << ": " << problem;
    }
  }
}

TEST(ListingFilter, RepeatedIdentifiersAndNamesKeepTheFirst) {
  const std::string folder = drive_core::DrivePaths::identifier("K").rawValue;
  ReportedItem first = entry("K/a", "a", "K");
  first.contentVersion = "first";
  ReportedItem again = entry("K/a", "a", "K");
  again.contentVersion = "again";
  // Not path-based identifiers: only the name decides.
  ReportedItem opaque1{"opaque-1", folder, "n", false, 0, 0, 0, "1", ""};
  ReportedItem opaque2{"opaque-2", folder, "n", false, 0, 0, 0, "2", ""};
  // Four entries go in and two come out: "again" repeats the identifier and name of "first", while
  // "opaque-2" shares only its name with "opaque-1".
  const auto kept = acceptedEntries({first, again, opaque1, opaque2}, folder, "test");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].contentVersion, "first");
  EXPECT_EQ(kept[1].identifier, "opaque-1");
}

}  // namespace
}  // namespace fpd
