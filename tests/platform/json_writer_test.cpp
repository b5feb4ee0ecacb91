#include <gtest/gtest.h>

#include <simdjson.h>

#include "platform/json_writer.h"

namespace {

TEST(JsonWriter, WritesCompactJsonThatParsesBackToTheSameValues) {
  const std::string tricky = std::string("quote\" back\\ nl\n tab\t nul", 25) + std::string(1, '\0') +
                             "\x01\x1F \xC3\xB1 \xF0\x9F\x93\x81 /";
  std::string out;
  platform::JsonWriter w(out);
  w.beginObject();
  w.key("s").string(tricky);
  w.key("n").number(-9223372036854775807LL - 1);
  w.key("a").beginArray().boolean(true).null().beginObject().endObject().endArray();
  w.key(std::string("k\0ey", 4)).string("");
  w.endObject();

  EXPECT_EQ(out.find('\n'), std::string::npos) << "compact output has no raw line breaks";
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_FALSE(parser.parse(out).get(doc)) << out;
  std::string_view s;
  ASSERT_FALSE(doc["s"].get(s));
  EXPECT_EQ(s, tricky);
  int64_t n;
  ASSERT_FALSE(doc["n"].get(n));
  EXPECT_EQ(n, INT64_MIN);
  simdjson::dom::array a;
  ASSERT_FALSE(doc["a"].get(a));
  EXPECT_EQ(a.size(), 3u);
  std::string_view empty;
  ASSERT_FALSE(doc[std::string_view("k\0ey", 4)].get(empty));
  EXPECT_EQ(empty, "");
}

TEST(JsonWriter, EscapesControlCharactersAsUnicodeEscapes) {
  std::string out;
  platform::JsonWriter::appendEscaped(out, std::string("\0working-set", 12));
  EXPECT_EQ(out, "\"\\u0000working-set\"");
}

}  // namespace
