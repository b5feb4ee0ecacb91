/*
 * Checks how the file provider's bundle identifier is made from a host identifier, with the
 * built-in host identifier used when none is given.
 */
#include <gtest/gtest.h>

#include "drive_core/bundle_identifiers.h"

namespace {

TEST(BundleIdentifiers, TheSuffixIsAppendedOnceAndNeverDoubled) {
  using drive_core::fileProviderBundleIdentifierFor;
  EXPECT_EQ(fileProviderBundleIdentifierFor(std::string("com.kestro.desktop")), "com.kestro.desktop.file-provider");
  EXPECT_EQ(fileProviderBundleIdentifierFor(std::string("com.kestro.desktop.file-provider")),
            "com.kestro.desktop.file-provider");
  // Just the exact ending ".file-provider" counts as already present; ".file-providers" has one
  // letter more, so the suffix is still appended.
  EXPECT_EQ(fileProviderBundleIdentifierFor(std::string("x.file-providers")), "x.file-providers.file-provider");
  EXPECT_EQ(fileProviderBundleIdentifierFor(std::nullopt),
            std::string(drive_core::hostBundleIdentifier) + ".file-provider");
}

TEST(BundleIdentifiers, AnUnbundledProcessUsesTheBuiltInDefault) {
  EXPECT_EQ(drive_core::kestroFileProviderBundleIdentifier(),
            std::string(drive_core::hostBundleIdentifier) + ".file-provider");
}

}  // namespace
