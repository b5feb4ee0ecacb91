#include "settings.h"

#include <gtest/gtest.h>

namespace fpd {
namespace {

TEST(Settings, DefaultsNeedNoOption) {
  ::setenv("XDG_STATE_HOME", "/s", 1);
  ::setenv("XDG_CACHE_HOME", "/c", 1);
  const auto settings = parseSettings({});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->stateDirectory, "/s/kestro-fileproviderd");
  EXPECT_EQ(settings->cacheDirectory, "/c/kestro-fileproviderd");
  EXPECT_GT(settings->cacheCapBytes, 0u);
  EXPECT_GT(settings->pollInterval.count(), 0);
}

TEST(Settings, OptionsAndTheirRefusals) {
  const auto settings = parseSettings({"--cache-cap", "3M", "--listing-ttl", "5", "--poll-interval", "7"});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->cacheCapBytes, 3u << 20);
  EXPECT_EQ(settings->listingTtl.count(), 5);
  EXPECT_EQ(settings->pollInterval.count(), 7);
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"--cache-cap", "3X"},
                                                                                   {"--cache-cap", "0"},
                                                                                   {"--listing-ttl"},
                                                                                   {"--listing-ttl", "-1"},
                                                                                   {"--poll-interval", "1s"},
                                                                                   {"--frobnicate", "1"}}) {
    EXPECT_FALSE(parseSettings(bad)) << bad[0];
  }
}

}  // namespace
}  // namespace fpd
