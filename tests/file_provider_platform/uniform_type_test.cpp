/*
 * Checks the lookup of a content type from a file name extension, the relations between types,
 * their MIME types, and how an extension is taken out of a path. The extension lookup and the path
 * rule are table driven, while the other tests build types directly from identifiers. Nothing is
 * shared between tests.
 */
#include "platform/uniform_type.h"

#include <gtest/gtest.h>

namespace {

using platform::UniformType;

struct ExtensionCase {
  const char* extension;
  const char* expected;  // nullptr: no type conforming to data
};

class TypeByExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(TypeByExtension, ConformingToData) {
  const auto& c = GetParam();
  // The second argument restricts the answer: a type that doesn't conform to data must not be
  // returned, even if the extension itself is known.
  const auto type = UniformType::typeWithFilenameExtension(c.extension, UniformType::data());
  if (c.expected) {
    ASSERT_TRUE(type.has_value()) << c.extension;
    EXPECT_EQ(type->identifier(), c.expected);
    // Checks the restriction on the result as well, so a type with the right identifier but no
    // link to data would still fail.
    EXPECT_TRUE(type->conforms(UniformType::data()));
  } else {
    EXPECT_FALSE(type.has_value()) << c.extension;
  }
}

// Letter case is ignored, so "pdf" and "PDF" give one type, and different spellings such as "jpg"
// and "JPEG" may share one. An empty or unknown extension gives no type, not a generic one.
INSTANTIATE_TEST_SUITE_P(Table, TypeByExtension,
                         testing::Values(ExtensionCase{"txt", "public.plain-text"},
                                         ExtensionCase{"pdf", "com.adobe.pdf"}, ExtensionCase{"PDF", "com.adobe.pdf"},
                                         ExtensionCase{"jpg", "public.jpeg"}, ExtensionCase{"JPEG", "public.jpeg"},
                                         ExtensionCase{"png", "public.png"},
                                         ExtensionCase{"md", "net.daringfireball.markdown"},
                                         ExtensionCase{"docx", "org.openxmlformats.wordprocessingml.document"},
                                         ExtensionCase{"zip", "public.zip-archive"},
                                         // A bundle is a folder, not data.
                                         ExtensionCase{"app", nullptr}, ExtensionCase{"", nullptr},
                                         ExtensionCase{"unknownext", nullptr}));

// Conformance passes through intermediate types and runs one way: a JPEG is an image, data and an
// item, but an image is not a JPEG. Folders and data are separate branches, which is what lets a
// lookup limited to data leave folders out.
TEST(UniformType, ConformanceFollowsTheTable) {
  EXPECT_TRUE(UniformType("public.jpeg").conforms(UniformType("public.image")));
  EXPECT_TRUE(UniformType("public.jpeg").conforms(UniformType::data()));
  EXPECT_TRUE(UniformType("public.jpeg").conforms(UniformType::item()));
  EXPECT_FALSE(UniformType("public.image").conforms(UniformType("public.jpeg")));
  EXPECT_TRUE(UniformType::folder().conforms(UniformType("public.directory")));
  EXPECT_FALSE(UniformType::folder().conforms(UniformType::data()));
  EXPECT_TRUE(UniformType("com.apple.application-bundle").conforms(UniformType("public.directory")));
  // A type outside the table conforms to itself only.
  EXPECT_TRUE(UniformType("com.example.thing").conforms(UniformType("com.example.thing")));
  // Even the very general item type is not assumed for an identifier that the table doesn't hold.
  EXPECT_FALSE(UniformType("com.example.thing").conforms(UniformType::item()));
}

TEST(UniformType, PreferredMimeTypes) {
  EXPECT_EQ(UniformType("public.plain-text").preferredMIMEType(), "text/plain");
  EXPECT_EQ(UniformType("com.adobe.pdf").preferredMIMEType(), "application/pdf");
  EXPECT_EQ(UniformType("public.jpeg").preferredMIMEType(), "image/jpeg");
  EXPECT_EQ(UniformType("public.png").preferredMIMEType(), "image/png");
  // Folders, the general data type and unknown types have no MIME type. Callers get an empty
  // optional and must choose their own fallback.
  EXPECT_EQ(UniformType::folder().preferredMIMEType(), std::nullopt);
  EXPECT_EQ(UniformType::data().preferredMIMEType(), std::nullopt);
  EXPECT_EQ(UniformType("com.example.thing").preferredMIMEType(), std::nullopt);
}

// A folder conforms to public.directory yet is not equal to it, so equality can't stand in for a
// conformance check.
TEST(UniformType, EqualityIsByIdentifier) {
  EXPECT_EQ(UniformType::folder(), UniformType("public.folder"));
  EXPECT_NE(UniformType::folder(), UniformType("public.directory"));
}

struct PathExtensionCase {
  const char* name;
  const char* extension;
};

class PathExtension : public testing::TestWithParam<PathExtensionCase> {};

// The extension is returned in its original letter case, "JPG" for "x.JPG"; it is the type lookup
// that ignores case.
TEST_P(PathExtension, PlatformRule) {
  EXPECT_EQ(platform::pathExtension(GetParam().name), GetParam().extension) << GetParam().name;
}

// Only the last dot of the last path component counts: "a.tar.gz" gives "gz" and "dir.d/file"
// gives nothing. A leading dot marks a hidden name, not an extension, and a trailing slash is
// dropped first, so "file.txt/" still gives "txt". Spaces are allowed within an extension.
INSTANTIATE_TEST_SUITE_P(Table, PathExtension,
                         testing::Values(PathExtensionCase{"a.pdf", "pdf"}, PathExtensionCase{"a.tar.gz", "gz"},
                                         PathExtensionCase{"report", ""}, PathExtensionCase{".bashrc", ""},
                                         PathExtensionCase{"a.", ""}, PathExtensionCase{"..", ""},
                                         PathExtensionCase{".", ""}, PathExtensionCase{"", ""},
                                         PathExtensionCase{"dir.d/file", ""}, PathExtensionCase{"dir/file.txt", "txt"},
                                         PathExtensionCase{"file.txt/", "txt"}, PathExtensionCase{"x.JPG", "JPG"},
                                         PathExtensionCase{"a b.c d", "c d"}));

}  // namespace
