/*
 * Checks the JSON writer in two ways: by parsing its output back with simdjson, and by comparing
 * the exact bytes of escaped strings. The exact comparisons matter because a parser would also
 * accept other valid escapes. The last test tries each byte value at each position of a short text
 * against a simple escaper of its own.
 */
#include <gtest/gtest.h>

#include <simdjson.h>

#include "platform/json_writer.h"

namespace {

TEST(JsonWriter, WritesCompactJsonThatParsesBackToTheSameValues) {
  // The first 25 characters hold a quote, a backslash, a line break and a tab. The NUL is added as
  // a separate string because it would end a C string literal.
  const std::string tricky =
      std::string("quote\" back\\ nl\n tab\t nul", 25) + std::string(1, '\0') + "\x01\x1F \xC3\xB1 \xF0\x9F\x93\x81 /";
  std::string out;
  platform::JsonWriter w(out);
  w.beginObject();
  w.key("s").string(tricky);
  // The smallest 64-bit value cannot be written as one literal: the digits are read before the
  // minus sign and would overflow.
  w.key("n").number(-9223372036854775807LL - 1);
  w.key("a").beginArray().boolean(true).null().beginObject().endObject().endArray();
  // The explicit length keeps the bytes after the NUL, in the key as in the lookup below.
  w.key(std::string("k\0ey", 4)).string("");
  w.endObject();

  EXPECT_EQ(out.find('\n'), std::string::npos) << "compact output has no raw line breaks";
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // simdjson returns an error code that is zero on success, so ASSERT_FALSE means it worked.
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

// The exact bytes written for texts around the eight-byte steps of the scan:
// escapes at the first and last byte of a step, runs of them, and bytes that
// must pass through unchanged (DEL, non-ASCII UTF-8, invalid UTF-8, and bytes
// that differ from '"' or '\\' only in the high bit).
TEST(JsonWriter, EscapesExactlyTheBytesJsonNeedsEscaped) {
  // The quote in "eight..." sits at offset 8, the first byte of the second step; in "fifteen
  // chars.." it sits at offset 15, the last. Bytes A2 and DC are '"' (22) and '\' (5C) with the
  // high bit set. Some literals are split because a following "e" would be read as part of the hex
  // escape.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"", R"("")"},
      {"a", R"("a")"},
      {"exactly8", R"("exactly8")"},
      {"Informe trimestral 2024.pdf", R"("Informe trimestral 2024.pdf")"},
      {"\"starts", R"("\"starts")"},
      {"seven \"", R"("seven \"")"},
      {"eight...\"", R"("eight...\"")"},
      {"fifteen chars..\"x", R"("fifteen chars..\"x")"},
      {"back\\slash\\", R"("back\\slash\\")"},
      {"\"\"\\\\\"\"\\\\\"", R"("\"\"\\\\\"\"\\\\\"")"},
      {"line\nbreak\r\ttab\bbs\fff", R"("line\nbreak\r\ttab\bbs\fff")"},
      {std::string("nul\0in the middle", 17), R"("nul\u0000in the middle")"},
      {"\x01\x02\x1f\x1e........", R"("\u0001\u0002\u001f\u001e........")"},
      {"del \x7f space ! # [ ] ~", "\"del \x7f space ! # [ ] ~\""},
      {"Se\xC3\xB1or N\xC3\xBA\xC3\xB1"
       "ez \xF0\x9F\x93\x81 a\xC3\xB1o",
       "\"Se\xC3\xB1or N\xC3\xBA\xC3\xB1"
       "ez \xF0\x9F\x93\x81 a\xC3\xB1o\""},
      {"bad \xff\xfe\x80 utf-8 \xC3", "\"bad \xff\xfe\x80 utf-8 \xC3\""},
      {"\xA2\xDC\x9F\xA0\xA2\xDC\x9F\xA0\xA2", "\"\xA2\xDC\x9F\xA0\xA2\xDC\x9F\xA0\xA2\""},
      {"\xA2\xDC\x9F\xA0\xA2\xDC\x9F\n", "\"\xA2\xDC\x9F\xA0\xA2\xDC\x9F\\n\""},
      {std::string(99, 'x') + "\x1f", "\"" + std::string(99, 'x') + "\\u001f\""},
  };
  for (const auto& c : cases) {
    // Existing text must survive, since the function appends.
    std::string out = "prefix";
    platform::JsonWriter::appendEscaped(out, c.text);
    EXPECT_EQ(out, "prefix" + c.written) << c.text;
  }
}

// Every byte value at every offset of a 17-byte text: it is escaped exactly
// when it is a control character, '"' or '\\', in the form JSON gives it.
TEST(JsonWriter, EscapesEveryByteValueAtEveryOffset) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      case '\b':
        return "\\b";
      case '\f':
        return "\\f";
    }
    if (c >= 0x20) return std::string(1, static_cast<char>(c));
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
  };
  for (int value = 0; value < 256; ++value) {
    // Seventeen bytes make two full steps and a tail of one, so offset 16 tests the tail.
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(17, 'a');
      text[at] = static_cast<char>(value);
      std::string out;
      platform::JsonWriter::appendEscaped(out, text);
      const std::string expected =
          "\"" + std::string(at, 'a') + escaped(static_cast<unsigned char>(value)) + std::string(16 - at, 'a') + "\"";
      ASSERT_EQ(out, expected) << "byte " << value << " at " << at;
    }
  }
}

}  // namespace
