/*
 * Checks how a conflict copy is named: the time stamp, the place of the suffix beside the
 * extension, the cut in long names and the search for a free name. Every test passes a fixed
 * instant and its own wall clock, so the expected names do not depend on the machine's time zone.
 * The search asks a caller's predicate which names are taken, so no real folder is needed.
 */
#include "conflict_copy_name.h"

#include <gtest/gtest.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "local_timestamp.h"

namespace fpd {
namespace {

using std::chrono::system_clock;

// 2026-12-17 09:30:05 UTC.
const system_clock::time_point kWhen = system_clock::from_time_t(1797499805);

// A wall clock `hours` east of Greenwich, a zone without daylight saving.
template <int hours>
std::tm eastOfGreenwich(std::time_t seconds) {
  // Shifting the instant and then reading it as UTC gives the zone's wall time without touching
  // the process's time zone: at -10, 36000 seconds come off 09:30:05, leaving 23:30:05 the day
  // before.
  seconds += hours * 3600;
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  return fields;
}
constexpr WallClock kUtc = eastOfGreenwich<0>;

TEST(ConflictCopyName, TimestampIsTheWallClocksTime) {
  const struct {
    WallClock clock;
    const char* expected;
  } cases[] = {
      {kUtc, "2026-12-17 093005"},
      {eastOfGreenwich<2>, "2026-12-17 113005"},
      {eastOfGreenwich<-10>, "2026-12-16 233005"},  // the day before
  };
  for (const auto& c : cases) EXPECT_EQ(localTimestamp(kWhen, c.clock), c.expected);
  // The clock reaches the names made with it.
  EXPECT_EQ(conflictCopyName("a.txt", kWhen, 1, eastOfGreenwich<2>), "a (conflicted copy 2026-12-17 113005).txt");
  const auto free = freeConflictCopyName(
      "a.txt", kWhen, [](const std::string&) { return false; }, eastOfGreenwich<2>);
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, "a (conflicted copy 2026-12-17 113005).txt");
}

TEST(ConflictCopyName, NamesKeepTheirExtension) {
  struct Case {
    std::string name;
    unsigned ordinal;
    std::string expected;
  };
  // Left open after the time so that each row closes it: ordinal 1 adds only the parenthesis,
  // later ordinals put their number before it.
  const std::string at = " (conflicted copy 2026-12-17 093005";
  // The suffix goes before the last dot, but a .tar ahead of a compression ending stays with that
  // ending, in upper or lower case. A dot that starts or ends the name opens no extension, and
  // .tar.gz splits at its last dot, since taking both endings would leave no stem.
  const std::vector<Case> cases{
      {"Report.odt", 1, "Report" + at + ").odt"},
      {"Report.odt", 2, "Report" + at + " 2).odt"},
      {"Report.odt", 17, "Report" + at + " 17).odt"},
      {"Makefile", 1, "Makefile" + at + ")"},
      {".bashrc", 1, ".bashrc" + at + ")"},
      {".config.json", 1, ".config" + at + ").json"},
      {"trailing.", 1, "trailing." + at + ")"},
      {"my.notes.v2.txt", 1, "my.notes.v2" + at + ").txt"},
      {"backup.tar.gz", 1, "backup" + at + ").tar.gz"},
      {"backup.TAR.XZ", 1, "backup" + at + ").TAR.XZ"},
      {"backup.tar.zst", 1, "backup" + at + ").tar.zst"},
      {"backup.tar", 1, "backup" + at + ").tar"},
      {"notes.tar.txt", 1, "notes.tar" + at + ").txt"},
      {".tar.gz", 1, ".tar" + at + ").gz"},
      {"photo 1 (2).jpeg", 1, "photo 1 (2)" + at + ").jpeg"},
      {"año.txt", 1, "año" + at + ").txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(conflictCopyName(c.name, kWhen, c.ordinal, kUtc), c.expected) << c.name;
}

TEST(ConflictCopyName, LongNamesAreShortenedInTheStemAtACharacterBoundary) {
  // 120 two-byte characters: 240 bytes of stem.
  std::string stem;
  for (int i = 0; i < 120; ++i) stem += "é";
  // The suffix with ordinal 3 takes 38 bytes and .txt takes 4, which leaves 213 of the 255 for the
  // stem; whole two-byte characters can fill at most 212.
  const std::string copy = conflictCopyName(stem + ".txt", kWhen, 3, kUtc);
  EXPECT_LE(copy.size(), 255u);
  EXPECT_TRUE(copy.ends_with(" (conflicted copy 2026-12-17 093005 3).txt")) << copy;
  const std::string kept = copy.substr(0, copy.find(" (conflicted"));
  EXPECT_EQ(kept.size() % 2, 0u) << "cut inside a character";
  EXPECT_TRUE(stem.starts_with(kept));
  EXPECT_GE(kept.size(), 200u);

  // An "extension" too long to keep beside the suffix becomes part of the stem.
  const std::string oddName = "a." + std::string(240, 'x');
  // The 241-byte ending and the 36-byte suffix would need 277 bytes together, over 255 even with
  // an empty stem.
  const std::string oddCopy = conflictCopyName(oddName, kWhen, 1, kUtc);
  EXPECT_LE(oddCopy.size(), 255u);
  EXPECT_TRUE(oddCopy.ends_with(" (conflicted copy 2026-12-17 093005)")) << oddCopy;
}

TEST(ConflictCopyName, FreeNameSkipsTakenOnes) {
  const std::set<std::string> folder{"Report.odt", "Report (conflicted copy 2026-12-17 093005).odt",
                                     "Report (conflicted copy 2026-12-17 093005 2).odt"};
  const auto taken = [&](const std::string& name) { return folder.contains(name); };
  const auto name = freeConflictCopyName("Report.odt", kWhen, taken, kUtc);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "Report (conflicted copy 2026-12-17 093005 3).odt");
  // Other.odt is itself free, yet the result carries the suffix: the original name is not a
  // candidate.
  const auto first = freeConflictCopyName("Other.odt", kWhen, taken, kUtc);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "Other (conflicted copy 2026-12-17 093005).odt");
}

TEST(ConflictCopyName, FreeNameRefusesBadNamesAndAFullFolder) {
  const auto never = [](const std::string&) { return false; };
  // As the predicate calls nothing taken, only the name can cause the refusal. The explicit length
  // 3 keeps the zero byte in the string, and 256 bytes is one too many.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\0b", 3), std::string(256, 'n')}) {
    const auto name = freeConflictCopyName(bad, kWhen, never, kUtc);
    ASSERT_FALSE(name) << bad;
    EXPECT_EQ(name.error().code, EINVAL);
    EXPECT_TRUE(name.error().localizedDescription.has_value());
  }
  unsigned asked = 0;
  const auto full = freeConflictCopyName(
      "a.txt", kWhen,
      [&](const std::string&) {
        ++asked;
        return true;
      },
      kUtc);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, EEXIST);
  // The search is bounded: it gives up after 1000 candidates when every name is taken.
  EXPECT_EQ(asked, 1000u);
}

}  // namespace
}  // namespace fpd
