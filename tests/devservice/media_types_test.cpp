// The service's media types come from the system's /etc/mime.types; the
// platform keeps a table of its own, with the types the desktop platform
// names. Both name a file's type the same way wherever both know the
// extension, except for the few the two sources are known to name otherwise.
#include <gtest/gtest.h>

#include <string>

#include "media_types.h"
#include "platform/uniform_type.h"

namespace devservice_test {
namespace {

using devservice::MediaTypes;

TEST(MediaTypes, TheFormatIsReadAsTheSystemWritesIt) {
  const MediaTypes table = MediaTypes::parse(
      "# a comment\n"
      "text/plain\t\t\t\ttxt text\n"
      "application/rtf  rtf # trailing comment\n"
      "image/x-none\n"
      "\n"
      "application/gzip gz\n"
      "application/x-gzip gz\n"
      "audio/x-wav wav\r\n");
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"a.txt", "text/plain"},
      {"a.text", "text/plain"},
      {"A.TXT", "text/plain"},
      {"a.rtf", "application/rtf"},
      {"a.gz", "application/gzip"},
      {"a.wav", "audio/x-wav"},
      {"a.tar.gz", "application/gzip"},
      {"a.none", "application/octet-stream"},
      {"comment", "application/octet-stream"},
      {".txt", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"a", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.forName(c.name), c.type) << c.name;
}

TEST(MediaTypes, AFileThatCannotBeReadIsAnError) { EXPECT_FALSE(MediaTypes::load("/nonexistent/mime.types")); }

// Every extension of the platform's table, and what the service says of it.
// The service's answer is the system file's; where that file does not list the
// extension it has none of its own.
TEST(MediaTypes, TheServiceAndThePlatformAgreeOnEveryExtensionBothKnow) {
  ASSERT_TRUE(devservice::systemMediaTypes()) << devservice::systemMediaTypes().error().description();
  const char* const bothKnow[] = {
      "txt", "text", "html", "htm",  "xml", "json", "csv",  "tsv", "md",   "markdown", "sh",   "jpg", "jpeg",
      "jpe", "png",  "gif",  "tiff", "tif", "heic", "webp", "bmp", "svg",  "pdf",      "mp4",  "mov", "qt",
      "mp3", "m4a",  "zip",  "tar",  "7z",  "doc",  "xls",  "ppt", "docx", "xlsx",     "pptx", "odt", "ods",
  };
  for (const char* extension : bothKnow) {
    const auto type = platform::UniformType::typeWithFilenameExtension(extension, platform::UniformType::data());
    ASSERT_TRUE(type) << extension;
    EXPECT_EQ(devservice::mediaTypeForName(std::string("file.") + extension), type->preferredMIMEType()) << extension;
  }
  // Where the system file and the desktop platform name a type differently.
  struct Difference {
    const char* extension;
    const char* platform;
    const char* system;
  };
  const Difference differences[] = {
      {"rtf", "text/rtf", "application/rtf"},           {"py", "text/x-python-script", "text/x-python"},
      {"avi", "video/avi", "video/x-msvideo"},          {"wav", "audio/vnd.wave", "audio/x-wav"},
      {"gz", "application/x-gzip", "application/gzip"},
  };
  for (const auto& d : differences) {
    const auto type = platform::UniformType::typeWithFilenameExtension(d.extension, platform::UniformType::data());
    ASSERT_TRUE(type) << d.extension;
    EXPECT_EQ(type->preferredMIMEType(), d.platform) << d.extension;
    EXPECT_EQ(devservice::mediaTypeForName(std::string("file.") + d.extension), d.system) << d.extension;
  }
  for (const char* onlyThePlatformKnows : {"yaml", "yml", "gzip"}) {
    EXPECT_EQ(devservice::mediaTypeForName(std::string("file.") + onlyThePlatformKnows), "application/octet-stream")
        << onlyThePlatformKnows;
  }
}

}  // namespace
}  // namespace devservice_test
