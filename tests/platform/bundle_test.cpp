/*
 * Builds small application folders in a temporary home and checks which bundle a binary inside or
 * outside them resolves to. The tree and its Info file must be on disk before the lookup, since
 * the identifier comes from there. The last test asks about the running program instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/bundle.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

TEST(Bundle, ReadsTheIdentifierOfALaidOutBundle) {
  TempHome home;
  const fs::path bundle = fs::path(home.path()) / "Kestro Desktop.app";
  fs::create_directories(bundle / "Contents/MacOS");
  // The unnamed stream dies at the end of the statement, which flushes and closes the file before
  // the lookup reads it.
  std::ofstream(bundle / "Contents/Info.json") << R"({"CFBundleIdentifier":"com.example.host"})";
  std::ofstream(bundle / "Contents/MacOS/tool") << "binary";

  const auto found = platform::Bundle::forBinary((bundle / "Contents/MacOS/tool").string());
  EXPECT_EQ(found.identifier, "com.example.host");
  // The path is the .app folder itself, three levels above the binary.
  EXPECT_EQ(found.path, bundle.string());
}

TEST(Bundle, ABinaryOutsideABundleHasNoIdentifierAndItsFolderAsURL) {
  TempHome home;
  const fs::path bin = fs::path(home.path()) / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "tool") << "binary";
  const auto found = platform::Bundle::forBinary((bin / "tool").string());
  EXPECT_FALSE(found.identifier.has_value());
  EXPECT_EQ(found.path, bin.string());

  // A bundle whose Info file lacks the identifier counts as none.
  const fs::path broken = fs::path(home.path()) / "Broken.app";
  fs::create_directories(broken / "Contents/MacOS");
  // Well-formed JSON, so the absent key alone decides the result.
  std::ofstream(broken / "Contents/Info.json") << R"({"CFBundleName":"x"})";
  std::ofstream(broken / "Contents/MacOS/tool") << "binary";
  EXPECT_FALSE(platform::Bundle::forBinary((broken / "Contents/MacOS/tool").string()).identifier.has_value());
}

TEST(Bundle, TheTestProgramItselfIsNotBundled) { EXPECT_FALSE(platform::Bundle::main().identifier.has_value()); }

}  // namespace
