/*
 * Checks how command-line arguments and environment folders become daemon settings, without
 * starting a daemon. Folder defaults are worked out first and handed to the parser, which returns
 * either a parsed line, holding the settings and an optional help text, or an error with a
 * description. The tests cover defaults, accepted values, refusals and the help request, mostly as
 * tables of argument lists. No state is shared between tests, and a result is asserted before its
 * settings or error are read.
 */
#include "settings.h"

#include <gtest/gtest.h>

namespace fpd {
namespace {

TEST(Settings, DefaultsNeedNoOption) {
  // The folders go in as state, cache, home. Both of the first two are absolute here, so nothing
  // under /h is expected.
  const auto line = parseCommandLine({}, DefaultFolders::forEnvironment("/s", "/c", "/h"));
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->help);
  EXPECT_EQ(line->settings.stateDirectory, "/s/kestro-fileproviderd");
  EXPECT_EQ(line->settings.cacheDirectory, "/c/kestro-fileproviderd");
  // Only positive values are required, so these defaults can be retuned without touching this
  // test.
  EXPECT_GT(line->settings.cacheCapBytes, 0u);
  EXPECT_GT(line->settings.pollInterval.count(), 0);
}

// Unset or relative XDG folders give the home's; the folder options win.
TEST(Settings, DefaultFoldersFollowTheXdgRules) {
  struct Case {
    const char* xdgStateHome;
    const char* xdgCacheHome;
    const char* state;
    const char* cache;
  };
  // A relative "s" gives /h/.local/state rather than a path below the working directory. The last
  // row mixes a state folder from the home with a cache folder from its variable: one falling back
  // must not move the other.
  for (const Case& c :
       {Case{nullptr, nullptr, "/h/.local/state/kestro-fileproviderd", "/h/.cache/kestro-fileproviderd"},
        Case{"s", "c", "/h/.local/state/kestro-fileproviderd", "/h/.cache/kestro-fileproviderd"},
        Case{"", "/c", "/h/.local/state/kestro-fileproviderd", "/c/kestro-fileproviderd"}}) {
    const auto folders = DefaultFolders::forEnvironment(c.xdgStateHome, c.xdgCacheHome, "/h");
    EXPECT_EQ(folders.stateDirectory, c.state);
    EXPECT_EQ(folders.cacheDirectory, c.cache);
  }
  // An option's folder is used as given, "/st" with no kestro-fileproviderd appended, and leaves
  // the other folder at its default.
  const auto line = parseCommandLine({"--state-dir", "/st"}, DefaultFolders::forEnvironment("/s", "/c", "/h"));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->settings.stateDirectory, "/st");
  EXPECT_EQ(line->settings.cacheDirectory, "/c/kestro-fileproviderd");
}

TEST(Settings, OptionsTakeTheirValues) {
  // Two values sit on an edge: a write-back delay of 0 is accepted, unlike a listing TTL of 0, and
  // 64 is the most parallel uploads, since 65 is refused below.
  const auto line = parseCommandLine({"--cache-cap", "3M", "--listing-ttl", "5", "--poll-interval", "7",
                                      "--request-timeout", "9", "--write-back-delay", "0", "--parallel-uploads", "64",
                                      "--state-dir", "/st", "--cache-dir", "/ca", "--plugin", "/p.so"});
  ASSERT_TRUE(line);
  const Settings& settings = line->settings;
  EXPECT_EQ(settings.cacheCapBytes, 3u << 20);
  EXPECT_EQ(settings.listingTtl.count(), 5);
  EXPECT_EQ(settings.pollInterval.count(), 7);
  EXPECT_EQ(settings.requestTimeout.count(), 9);
  EXPECT_EQ(settings.writeBackDelay.count(), 0);
  EXPECT_EQ(settings.parallelUploads, 64);
  EXPECT_EQ(settings.stateDirectory, "/st");
  EXPECT_EQ(settings.cacheDirectory, "/ca");
  EXPECT_EQ(settings.pluginPath, "/p.so");
}

TEST(Settings, TheMinimumDownloadRateTakesAByteCount) {
  // The default is read from a plain Settings, with no parsing involved: 16 * 1024 = 16384.
  EXPECT_EQ(Settings{}.minimumDownloadRate, 16u << 10);
  const auto line = parseCommandLine({"--minimum-download-rate", "2K"});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->settings.minimumDownloadRate, 2u << 10);
}

TEST(Settings, CacheCapSuffixesAndRepeatedOptions) {
  struct Case {
    std::vector<std::string> arguments;
    std::uint64_t cacheCapBytes;
  };
  // Suffixes are powers of 1024 in either case, so "2k" is 2048. In the last row the later option
  // replaces the earlier: 1K and then 5 gives 5, not 1024 or 1029.
  for (const Case& c : std::vector<Case>{{{"--cache-cap", "7"}, 7},
                                         {{"--cache-cap", "2k"}, 2u << 10},
                                         {{"--cache-cap", "2K"}, 2u << 10},
                                         {{"--cache-cap", "2m"}, 2u << 20},
                                         {{"--cache-cap", "2G"}, 2ULL << 30},
                                         {{"--cache-cap", "2g"}, 2ULL << 30},
                                         {{"--cache-cap", "1K", "--cache-cap", "5"}, 5}}) {
    const auto line = parseCommandLine(c.arguments);
    ASSERT_TRUE(line) << c.arguments[1];
    EXPECT_EQ(line->settings.cacheCapBytes, c.cacheCapBytes) << c.arguments[1];
  }
}

TEST(Settings, RefusalsNameTheArgument) {
  struct Case {
    std::vector<std::string> arguments;
    std::string named;  // in the error's description
  };
  // 17179869184 is 2^34, so with G (2^30) the product is 2^64, one more than 64 bits hold; it must
  // be refused, not wrapped to 0. Signs, hex and trailing units are refused too, as is an option
  // with its value left out.
  for (const Case& c : std::vector<Case>{{{"--cache-cap", "3X"}, "--cache-cap"},
                                         {{"--cache-cap", "0"}, "--cache-cap"},
                                         {{"--cache-cap", "17179869184G"}, "--cache-cap"},
                                         {{"--cache-cap", "-1"}, "--cache-cap"},
                                         {{"--listing-ttl"}, "--listing-ttl"},
                                         {{"--listing-ttl", "-1"}, "--listing-ttl"},
                                         {{"--listing-ttl", "0"}, "--listing-ttl"},
                                         {{"--listing-ttl", "31536001"}, "--listing-ttl"},
                                         {{"--poll-interval", "1s"}, "--poll-interval"},
                                         {{"--poll-interval", "+5"}, "--poll-interval"},
                                         {{"--poll-interval", "0x10"}, "--poll-interval"},
                                         {{"--request-timeout", ""}, "--request-timeout"},
                                         {{"--write-back-delay", "3600001"}, "--write-back-delay"},
                                         {{"--parallel-uploads", "0"}, "--parallel-uploads"},
                                         {{"--parallel-uploads", "65"}, "--parallel-uploads"},
                                         {{"--minimum-download-rate", "0"}, "--minimum-download-rate"},
                                         {{"--minimum-download-rate", "fast"}, "--minimum-download-rate"},
                                         {{"--state-dir", ""}, "--state-dir"},
                                         {{"--cache-dir", ""}, "--cache-dir"},
                                         {{"--plugin", ""}, "--plugin"},
                                         {{"--frobnicate", "1"}, "--frobnicate"},
                                         {{"stray"}, "stray"}}) {
    const auto line = parseCommandLine(c.arguments);
    // Prints the first argument because some rows, such as "stray", have no second.
    ASSERT_FALSE(line) << c.arguments[0];
    // Looks for the name anywhere in the description, so the rest of the wording is free to
    // change.
    EXPECT_NE(line.error().localizedDescriptionText().find(c.named), std::string::npos)
        << line.error().localizedDescriptionText();
  }
}

TEST(Settings, HelpAsksForNoSettings) {
  for (const char* flag : {"--help", "-h"}) {
    // The flag comes after a complete option, so help must be recognised past the first argument.
    const auto line = parseCommandLine({"--poll-interval", "5", flag});
    ASSERT_TRUE(line) << flag;
    // Must stop the test when there is no help text, because the next check dereferences it.
    ASSERT_TRUE(line->help) << flag;
    EXPECT_NE(line->help->find("--write-back-delay"), std::string::npos) << *line->help;
  }
}

}  // namespace
}  // namespace fpd
