/*
 * Pins down the JSON form of a session's settings through decode and encode. The base URL and the
 * headers are required, the user and the structure version may be absent or null, and a value of
 * the wrong type is refused rather than converted. A refusal comes back as an error in the result,
 * whose text must not repeat header values. Each test builds its own input, so none depends on
 * another.
 */
#include <gtest/gtest.h>

#include "drive_core/drive_session_config.h"

namespace {

using drive_core::DriveSessionConfig;

TEST(DriveSessionConfig, DecodesEveryFieldAndIgnoresUnknownKeys) {
  auto config = DriveSessionConfig::decode(
      R"({"baseUrl":"https://k.example","userId":"u-1","authHeaders":{"authorization":"Bearer t","x-tenant":"7"},)"
      R"("structureVersion":3,"extra":{"nested":[1,2]}})");
  ASSERT_TRUE(config) << config.error().description();
  EXPECT_EQ(config->baseUrl, "https://k.example");
  EXPECT_EQ(config->userId, "u-1");
  EXPECT_EQ(config->structureVersion, 3);
  EXPECT_EQ(config->authHeaders.size(), 2u);
  EXPECT_EQ(config->authHeaders.at("authorization"), "Bearer t");
}

TEST(DriveSessionConfig, AbsentOrNullOptionalsAreAbsent) {
  // Absent and null decode alike, and encode leaves the key out instead of writing null. The
  // comparison is on exact text, so key order and spacing count too.
  for (const char* json : {R"({"baseUrl":"b","authHeaders":{}})",
                           R"({"baseUrl":"b","authHeaders":{},"userId":null,"structureVersion":null})"}) {
    auto config = DriveSessionConfig::decode(json);
    ASSERT_TRUE(config) << json;
    EXPECT_FALSE(config->userId.has_value());
    EXPECT_FALSE(config->structureVersion.has_value());
    EXPECT_EQ(config->encode(), R"({"baseUrl":"b","authHeaders":{}})");
  }
}

TEST(DriveSessionConfig, RefusesMissingOrMistypedFields) {
  // Each entry breaks one rule. The long number is 2^64 - 1, beyond a signed 64-bit integer: it
  // must be refused, not wrapped round to -1.
  const char* bad[] = {
      R"({"authHeaders":{}})",                                       // baseUrl missing
      R"({"baseUrl":"b"})",                                          // authHeaders missing
      R"({"baseUrl":7,"authHeaders":{}})",                           // baseUrl not text
      R"({"baseUrl":"b","authHeaders":[]})",                         // authHeaders not an object
      R"({"baseUrl":"b","authHeaders":{"a":1}})",                    // header value not text
      R"({"baseUrl":"b","authHeaders":{},"userId":5})",              // optional of the wrong type
      R"({"baseUrl":"b","authHeaders":{},"structureVersion":1.5})",  // fractional integer
      R"({"baseUrl":"b","authHeaders":{},"structureVersion":"2"})",
      R"({"baseUrl":"b","authHeaders":{},"structureVersion":18446744073709551615})",
      R"(["baseUrl"])",
      R"({"baseUrl":"b","authHeaders":{})",  // truncated
      "",
  };
  for (const char* json : bad) {
    auto config = DriveSessionConfig::decode(json);
    ASSERT_FALSE(config) << json;
    EXPECT_EQ(config.error().domain, "NSCocoaErrorDomain") << json;
  }
}

TEST(DriveSessionConfig, DecodingErrorsNeverQuoteTheSecrets) {
  // The array stands where text is expected, so decoding fails on the very value that holds the
  // secret, where an error message would be most tempted to quote it.
  auto config = DriveSessionConfig::decode(R"({"baseUrl":"b","authHeaders":{"authorization":["Bearer SECRET"]}})");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().description().find("SECRET"), std::string::npos);
}

TEST(DriveSessionConfig, RoundTripsThroughItsJson) {
  // The initialiser follows the order in which the fields are declared. The quotes, the line break
  // in a key and the two-byte character test escaping; -4 shows that the version is signed.
  DriveSessionConfig config{"https://k.example/p", "user \"q\"", {{"a", "1"}, {"b\n", "\xC3\xB1"}}, -4};
  auto decoded = DriveSessionConfig::decode(config.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, config);
}

}  // namespace
