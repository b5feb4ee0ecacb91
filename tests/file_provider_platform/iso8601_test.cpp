/*
 * Checks that ISO 8601 text is read into whole seconds since 1970 and that such seconds are
 * written back as UTC text ending in Z. Tables of cases drive parameterised fixtures: one feeds
 * text to the parser alone, one feeds seconds to the formatter alone, and one sends zoned text
 * through both. The cases share no state and can run in any order. Between them they pin the
 * accepted shape, the effect of an offset, and the calendar at leap days and at the edges of years
 * 0000 and 9999.
 */
#include "platform/iso8601.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// An empty unixSeconds means the text must be refused. Zero can't serve for that, because it is
// the correct answer for the start of 1970.
struct ParseCase {
  const char* text;
  std::optional<std::int64_t> unixSeconds;
};

class Iso8601Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Iso8601Parse, DefaultOptions) {
  const auto parsed = platform::parseIso8601Date(GetParam().text);
  // Tests whether a value is present, not whether it is nonzero, so the 1970 case with 0 still
  // takes the accepting branch.
  if (GetParam().unixSeconds) {
    // ASSERT leaves the test here on a refusal, so the next line never dereferences an empty
    // result.
    ASSERT_TRUE(parsed.has_value()) << GetParam().text;
    EXPECT_EQ(parsed->time_since_epoch().count(), *GetParam().unixSeconds);
  } else {
    EXPECT_FALSE(parsed.has_value()) << GetParam().text;
  }
}

// An offset is subtracted to reach UTC: 12:00 at +02:00 and 05:30 at -04:30 both give 10:00Z,
// hence the same 1714557600. February 29 is accepted for 2024 and refused for 2023.
INSTANTIATE_TEST_SUITE_P(
    Table, Iso8601Parse,
    testing::Values(ParseCase{"2024-05-01T10:00:00Z", 1714557600}, ParseCase{"1970-01-01T00:00:00Z", 0},
                    ParseCase{"2024-05-01T12:00:00+02:00", 1714557600},
                    ParseCase{"2024-05-01T05:30:00-04:30", 1714557600}, ParseCase{"2024-02-29T00:00:00Z", 1709164800},
                    // Shapes the default options do not read.
                    ParseCase{"2024-05-01T10:00:00.123Z", std::nullopt}, ParseCase{"2024-05-01T10:00:00", std::nullopt},
                    ParseCase{"2024-05-01 10:00:00Z", std::nullopt}, ParseCase{"2024-05-01t10:00:00z", std::nullopt},
                    ParseCase{"2024-05-01T10:00Z", std::nullopt}, ParseCase{"2024-05-01T10:00:00+0200", std::nullopt},
                    ParseCase{"2024-05-01T10:00:00+02", std::nullopt}, ParseCase{"2024-05-01", std::nullopt},
                    ParseCase{"20240501T100000Z", std::nullopt}, ParseCase{"", std::nullopt},
                    ParseCase{"2024-05-01T10:00:00Z ", std::nullopt},
                    // Calendar fields that name no instant.
                    ParseCase{"2023-02-29T00:00:00Z", std::nullopt}, ParseCase{"2024-13-01T00:00:00Z", std::nullopt},
                    ParseCase{"2024-04-31T00:00:00Z", std::nullopt}, ParseCase{"2024-05-01T24:00:00Z", std::nullopt},
                    ParseCase{"2024-05-01T10:60:00Z", std::nullopt}, ParseCase{"2024-05-01T10:00:60Z", std::nullopt},
                    ParseCase{"2024-00-10T10:00:00Z", std::nullopt}));

TEST(Iso8601, FormatsUtcWithZ) {
  EXPECT_EQ(platform::formatIso8601Date(sys_seconds{seconds{1714557600}}), "2024-05-01T10:00:00Z");
  EXPECT_EQ(platform::formatIso8601Date(sys_seconds{seconds{0}}), "1970-01-01T00:00:00Z");
  // A negative count has to round down to the earlier day. Rounding toward zero would leave -1 on
  // 1970-01-01 with a time of minus one second.
  EXPECT_EQ(platform::formatIso8601Date(sys_seconds{seconds{-1}}), "1969-12-31T23:59:59Z");
}

// Four-digit years are written digit by digit, others as printf's "%04d" would.
TEST(Iso8601, FormatsEveryYearWithItsDigits) {
  // The first case has one-digit minutes, hours and seconds, so it fails if a field loses its
  // leading zero. The others stand on either side of a change in the year's width or sign:
  // 253402300799 is the last second of 9999, and one more gives +10000.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1797404709, "2026-12-16T07:05:09Z"},     {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "+10000-01-01T00:00:00Z"}, {-62135596800, "0001-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},   {-62167219201, "-0001-12-31T23:59:59Z"},
      {-62198755200, "-0001-01-01T00:00:00Z"},
  };
  for (const auto& [unixSeconds, text] : cases) {
    EXPECT_EQ(platform::formatIso8601Date(sys_seconds{seconds{unixSeconds}}), text) << unixSeconds;
  }
}

// 23:30 at one hour behind UTC is 00:30 the next day, so the carry runs through day, month and
// year at once.
TEST(Iso8601, ZonedTextFormatsAsTheSameInstantInUtc) {
  const auto parsed = platform::parseIso8601Date("2024-12-31T23:30:00-01:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(platform::formatIso8601Date(*parsed), "2025-01-01T00:30:00Z");
}

// Formatting: every instant is one UTC text, with the year written in full
// even where a zone's offset carried a date out of years 0000-9999.
struct FormatCase {
  std::int64_t unixSeconds;
  const char* text;
  // GoogleTest finds this friend through the argument's type and uses it to show the parameter.
  // Without it, a failing case would be shown as the raw bytes of the struct.
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.unixSeconds << " -> " << c.text; }
};

class Iso8601Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Iso8601Format, WritesTheUtcText) {
  EXPECT_EQ(platform::formatIso8601Date(sys_seconds{seconds{GetParam().unixSeconds}}), GetParam().text);
}

// -86400 and -86401 lie on either side of a midnight before 1970. The 2000 and 1900 cases cover
// the century rule: 2000 has a February 29, while 1900 has none, so its March 1 comes 59 days
// after January 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Iso8601Format,
    testing::Values(FormatCase{0, "1970-01-01T00:00:00Z"}, FormatCase{-1, "1969-12-31T23:59:59Z"},
                    FormatCase{-86400, "1969-12-31T00:00:00Z"}, FormatCase{-86401, "1969-12-30T23:59:59Z"},
                    FormatCase{1735689599, "2024-12-31T23:59:59Z"}, FormatCase{1735689600, "2025-01-01T00:00:00Z"},
                    FormatCase{951782400, "2000-02-29T00:00:00Z"}, FormatCase{-2203891200, "1900-03-01T00:00:00Z"},
                    // The first and last seconds of years 0000 and 9999, and either side.
                    FormatCase{-62167219200, "0000-01-01T00:00:00Z"}, FormatCase{-62167219201, "-0001-12-31T23:59:59Z"},
                    FormatCase{-62198755200, "-0001-01-01T00:00:00Z"}, FormatCase{253402300799, "9999-12-31T23:59:59Z"},
                    FormatCase{253402300800, "+10000-01-01T00:00:00Z"}));

// A zoned text read and written again: the offset moves the instant across
// days, months and years, leap days included.
struct ZonedCase {
  const char* zoned;
  const char* utc;
  friend void PrintTo(const ZonedCase& c, std::ostream* os) { *os << c.zoned << " -> " << c.utc; }
};

class Iso8601Zoned : public testing::TestWithParam<ZonedCase> {};

// Goes through the parser and then the formatter, so a failure here may come from either; the two
// tables above tell which.
TEST_P(Iso8601Zoned, FormatsAsTheSameInstantInUtc) {
  const auto parsed = platform::parseIso8601Date(GetParam().zoned);
  ASSERT_TRUE(parsed.has_value()) << GetParam().zoned;
  EXPECT_EQ(platform::formatIso8601Date(*parsed), GetParam().utc) << GetParam().zoned;
}

// The limit of four year digits applies to the text as written, not to the instant it names.
// 9999-12-31T23:59 at -00:01 is one minute later in UTC and must come out in year 10000, not be
// refused. Year 0000 counts as a leap year, so one minute before its March 1 is February 29.
INSTANTIATE_TEST_SUITE_P(Table, Iso8601Zoned,
                         testing::Values(ZonedCase{"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
                                         ZonedCase{"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
                                         ZonedCase{"2024-02-28T23:00:00-01:00", "2024-02-29T00:00:00Z"},
                                         ZonedCase{"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
                                         ZonedCase{"2023-03-01T00:30:00+01:00", "2023-02-28T23:30:00Z"},
                                         ZonedCase{"1970-01-01T00:00:00+00:01", "1969-12-31T23:59:00Z"},
                                         ZonedCase{"0000-01-01T00:00:00+23:59", "-0001-12-31T00:01:00Z"},
                                         ZonedCase{"0000-01-01T00:00:00+00:00", "0000-01-01T00:00:00Z"},
                                         ZonedCase{"0000-03-01T00:00:00+00:01", "0000-02-29T23:59:00Z"},
                                         ZonedCase{"9999-12-31T23:59:00-00:01", "+10000-01-01T00:00:00Z"},
                                         ZonedCase{"9999-12-31T12:00:00-11:59", "9999-12-31T23:59:00Z"}));

}  // namespace
