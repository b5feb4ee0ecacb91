/*
 * Checks how drive paths turn into item identifiers and back, then how a path's parent is found
 * and a child joined on. An identifier is "path:" and the Base64 of the path's bytes, while the
 * empty path stands for the root container. Reading one back is strict and reports failure in its
 * result. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "drive_core/drive_paths.h"
#include "platform/encoding.h"

namespace {

namespace DrivePaths = drive_core::DrivePaths;
using platform::ItemIdentifier;

TEST(DrivePaths, TheEmptyPathIsTheRootAndEveryOtherPathIsBase64) {
  EXPECT_EQ(DrivePaths::identifier(""), ItemIdentifier::rootContainer());
  EXPECT_EQ(DrivePaths::identifier("/").rawValue, "path:Lw==");
  EXPECT_EQ(DrivePaths::identifier("T/Mis archivos").rawValue, "path:" + platform::base64Encode("T/Mis archivos"));
}

TEST(DrivePaths, PathOfIdentifierGivesEveryPathBackUnchanged) {
  for (const std::string p :
       {"a", "/", "/a/b/", "a//b", " spaced name ", "T/Mis archivos/a\xC3\xB1o.pdf", "\xF0\x9F\x93\x81/x", "a\nb"}) {
    EXPECT_EQ(DrivePaths::path(DrivePaths::identifier(p)).value(), p);
  }
}

TEST(DrivePaths, ContainersAndTheBarePrefixMapToTheEmptyPath) {
  EXPECT_EQ(DrivePaths::path(ItemIdentifier::rootContainer()).value(), "");
  EXPECT_EQ(DrivePaths::path(ItemIdentifier::workingSet()).value(), "");
  // The way back loses which container it was: the working set becomes "" and returns as the root.
  EXPECT_EQ(DrivePaths::identifier(DrivePaths::path(ItemIdentifier::workingSet()).value()),
            ItemIdentifier::rootContainer());
  EXPECT_EQ(DrivePaths::path(ItemIdentifier{"path:"}).value(), "");
}

TEST(DrivePaths, MalformedIdentifiersAreNoSuchItem) {
  // "YQ==" is the Base64 of "a", so the first five entries are one flaw away from the valid
  // "path:YQ==".
  const std::string bad[] = {
      "Path:YQ==",                                   // prefix in another case
      "YQ==",                                        // no prefix
      "path:YQ",                                     // padding missing
      "path:Y Q==",                                  // white space
      "path:YQ==\n",                                 // line break
      "path:" + platform::base64Encode("\xFF\xFE"),  // not UTF-8
      "other:thing",
  };
  for (const auto& raw : bad) {
    auto p = DrivePaths::path(ItemIdentifier{raw});
    ASSERT_FALSE(p) << raw;
    EXPECT_EQ(p.error(), platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
  }
}

TEST(DrivePaths, ParentNormalisesAndJoiningDoesNot) {
  // Empty components are dropped before the last one is cut: "//a//b//c//" has a, b and c, which
  // leaves "a/b".
  const std::pair<const char*, const char*> parents[] = {
      {"", ""}, {"a", ""}, {"/", ""}, {"a/b/c", "a/b"}, {"/a/b/", "a"}, {"a//b", "a"}, {"//a//b//c//", "a/b"}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(DrivePaths::parent(path), parent) << path;

  EXPECT_EQ(DrivePaths::joining("", "b"), "b");
  EXPECT_EQ(DrivePaths::joining("a", "b"), "a/b");
  EXPECT_EQ(DrivePaths::joining("a/", "b"), "a//b");
}

}  // namespace
