/*
 * Checks how platform::resolveUrl combines a reference with an optional base, and which strings
 * platform::isAbsoluteUrl accepts. The tests call both functions directly and share no state.
 */
#include <gtest/gtest.h>

#include "platform/url.h"

namespace {

TEST(Url, AbsoluteReferencePathReplacesTheBasePath) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  } cases[] = {
      {"https://drive.example.com", "/api/desktop-drive/list", "https://drive.example.com/api/desktop-drive/list"},
      {"https://drive.example.com/prefix/app/", "/api/desktop-drive/list",
       "https://drive.example.com/api/desktop-drive/list"},
      {"http://127.0.0.1:8080/x?y=1", "/api/desktop-drive/file", "http://127.0.0.1:8080/api/desktop-drive/file"},
  };
  for (const auto& c : cases) {
    // The base may also be std::nullopt, so the C string is wrapped in a string_view to pass it as
    // a present value.
    auto resolved = platform::resolveUrl(std::string_view(c.base), c.reference);
    ASSERT_TRUE(resolved.has_value()) << c.base;
    EXPECT_EQ(*resolved, c.expected);
  }
}

TEST(Url, WithoutUsableBaseTheReferenceStandsAlone) {
  EXPECT_EQ(platform::resolveUrl(std::nullopt, "/api/desktop-drive/list"), "/api/desktop-drive/list");
  // A base that does not parse counts as no base: the reference comes back unchanged.
  EXPECT_EQ(platform::resolveUrl(std::string_view("not a url"), "/api/desktop-drive/list"), "/api/desktop-drive/list");
}

TEST(Url, AbsoluteUrlsNeedASchemeAndNoWhiteSpace) {
  EXPECT_TRUE(platform::isAbsoluteUrl("http://127.0.0.1:1/download/abc"));
  EXPECT_TRUE(platform::isAbsoluteUrl("https://example.com"));
  EXPECT_FALSE(platform::isAbsoluteUrl(""));
  EXPECT_FALSE(platform::isAbsoluteUrl("/relative/path"));
  EXPECT_FALSE(platform::isAbsoluteUrl("http://exa mple.com/"));
  // A line end after the URL is white space too, so it is refused.
  EXPECT_FALSE(platform::isAbsoluteUrl("http://example.com/\n"));
}

}  // namespace
