#include <gtest/gtest.h>

#include <set>

#include "platform/encoding.h"

namespace {

struct Base64Case {
  std::string bytes;
  std::string text;
};

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const Base64Case cases[] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"},
                              {std::string("\xFB\xFF\xBF", 3), "+/+/"},
                              {std::string("\0a", 2), "AGE="}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::base64Encode(c.bytes), c.text);
    auto decoded = platform::base64DecodeStrict(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// The file-name form: the URL-safe alphabet, and no padding.
TEST(Base64, UrlSafeUnpaddedFormGivesOneFileName) {
  const Base64Case cases[] = {{"", ""},
                              {"f", "Zg"},
                              {"fo", "Zm8"},
                              {"foo", "Zm9v"},
                              {std::string("\xFB\xFF\xBF", 3), "-_-_"},
                              {"drive/1?", "ZHJpdmUvMT8"},
                              {std::string("\xFF\xFE", 2), "__4"}};
  for (const auto& c : cases) EXPECT_EQ(platform::base64UrlEncodeUnpadded(c.bytes), c.text) << c.text;
}

TEST(Base64, StrictDecodingRefusesAnythingNotCanonical) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // length not a multiple of four
      "Zm9v\n",    // line break
      " Zm9v",     // white space
      "Zm 9v",     // white space inside
      "Zm9v_-==",  // URL-safe alphabet
      "Z===",      // too much padding
      "Zg==Zg==",  // padding in the middle
      "Zh==",      // non-zero bits after the last byte
      "Zm9=",      // non-zero bits after the last byte
      "Zm9v*A==",  // character outside the alphabet
  };
  for (const char* text : bad) EXPECT_FALSE(platform::base64DecodeStrict(text).has_value()) << text;
}

TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Mis archivos/a\xC3\xB1o", true},
      {"\xF0\x9F\x93\x81", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xFF", false},
      {"\x80", false},  // lone continuation byte
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(platform::isValidUtf8(bytes), valid) << bytes;
}

// Names shown in answers other programs parse keep their good bytes; each bad
// byte becomes U+FFFD, so the text is always well-formed.
TEST(Utf8, ReplacesEachByteOfAMalformedSequenceAndKeepsTheRest) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\xC3\xB1o \xF0\x9F\x93\x81", "a\xC3\xB1o \xF0\x9F\x93\x81"},
      {"bad\xFF", "bad" + r},
      {"\xC3", r},
      {"\xED\xA0\x80x", r + r + r + "x"},
      {"\xC0\xAF/", r + r + "/"},
      {"\x80\xC3\xB1\x80", r + "\xC3\xB1" + r},
  };
  for (const auto& [bytes, shown] : cases) {
    EXPECT_EQ(platform::replacingInvalidUtf8(bytes), shown) << bytes;
    EXPECT_TRUE(platform::isValidUtf8(platform::replacingInvalidUtf8(bytes)));
  }
}

TEST(Uuid, IsCanonicalUpperCaseVersionFourAndUnique) {
  // XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX, upper-case hexadecimal. (Not
  // std::regex: GCC 12 warns inside <regex> in the sanitizer builds.)
  const auto canonical = [](const std::string& text) {
    if (text.size() != 36 || text[14] != '4' || std::string_view("89AB").find(text[19]) == std::string_view::npos) {
      return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const char c = text[i];
      if (dash != (c == '-')) return false;
      if (!dash && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto text = platform::newUuidText();
    ASSERT_TRUE(canonical(text)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
