/*
 * Pins down how JSON text becomes lists of DriveEntry and single DriveFileDownload descriptors. A
 * list fails as a whole when an element lacks a required key or holds a value of the wrong type,
 * but an entry whose text is not valid Unicode is dropped alone. Most list tests hand a complete
 * text to decodeList(); one builds the simdjson document itself and calls decodeArrayInPlace()
 * with both the received bytes and their parsable copy.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <memory>

#include "drive_core/drive_entry.h"
#include "drive_core/drive_file_download.h"

namespace {

using drive_core::DriveEntry;
using drive_core::DriveFileDownload;

TEST(DriveEntry, DecodesAFullEntryAndIgnoresUnknownKeys) {
  // The unknown key "owner" holds an object, so ignoring it means passing over a nested value.
  auto list = DriveEntry::decodeList(
      R"([{"path":"T/Mis archivos/a.pdf","name":"a.pdf","type":"file","size":1234,"mediaType":"application/pdf",)"
      R"("updatedAt":"2024-05-01T10:00:00Z","vaultFileId":"f1","vaultFileVersionId":"v1","owner":{"x":1}}])");
  ASSERT_TRUE(list) << list.error().description();
  ASSERT_EQ(list->size(), 1u);
  const DriveEntry expected("T/Mis archivos/a.pdf", "a.pdf", "file", 1234, "application/pdf", "2024-05-01T10:00:00Z",
                            "f1", "v1");
  EXPECT_EQ(list->front(), expected);
}

TEST(DriveEntry, AbsentOrNullOptionalsAreAbsent) {
  // The first element omits the optional keys and the second sets them to null; both must give the
  // same result.
  auto list = DriveEntry::decodeList(
      R"([{"path":"T","name":"T","type":"directory","mediaType":"httpd/unix-directory"},)"
      R"({"path":"x","name":"x","type":"file","mediaType":"m","size":null,"updatedAt":null,"vaultFileId":null,"vaultFileVersionId":null}])");
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    // This tests whether the optionals are set, not their values: a size of 0 would count as
    // present.
    EXPECT_FALSE(e.size || e.updatedAt || e.vaultFileId || e.vaultFileVersionId);
  }
  EXPECT_TRUE((*list)[0].isDirectory());
  EXPECT_FALSE((*list)[1].isDirectory());
  EXPECT_TRUE(DriveEntry::decodeList("[]").value().empty());
}

TEST(DriveEntry, OneBadElementFailsTheWholeList) {
  const std::string good = R"({"path":"p","name":"n","type":"file","mediaType":"m"})";
  const char* badElements[] = {
      R"({"path":"p","name":"n","type":"file"})",       // mediaType missing
      R"({"name":"n","type":"file","mediaType":"m"})",  // path missing
      R"({"path":"p","name":"n","type":"file","mediaType":"m","size":1.5})",
      R"({"path":"p","name":"n","type":"file","mediaType":"m","size":"1"})",
      R"({"path":"p","name":"n","type":"file","mediaType":"m","updatedAt":5})",
      R"({"path":"p","name":null,"type":"file","mediaType":"m"})",
      R"("p")",
  };
  for (const char* bad : badElements) {
    // The good element comes first, so a failure also shows that entries already decoded are not
    // returned as a partial list.
    auto list = DriveEntry::decodeList("[" + good + "," + bad + "]");
    ASSERT_FALSE(list) << bad;
    EXPECT_EQ(list.error().domain, "NSCocoaErrorDomain");
  }
  EXPECT_FALSE(DriveEntry::decodeList(good));  // not an array
  // The one entry is complete but the closing bracket is missing, so a truncated list is refused
  // too.
  EXPECT_FALSE(DriveEntry::decodeList("[" + good));
}

// An entry whose name is not text as the service sent it (an escaped
// surrogate without its pair) is left out alone: the rest is read.
TEST(DriveEntry, AnEntryWhoseNameIsNotTextIsLeftOutAndTheRestIsRead) {
  const struct {
    const char* name;  // as written in the JSON text
    bool kept;
  } cases[] = {
      {R"(lone \ud800 high)", false},
      {R"(\udc00 lone low)", false},
      {R"(high then text \ud83dx)", false},
      {R"(high at the end \udbff)", false},
      {R"(a pair \ud83d\udcc1 and \"quotes\")", true},
  };
  for (const auto& c : cases) {
    const auto list = DriveEntry::decodeList(std::string(R"([{"path":"p/good","name":"good","type":"file",)") +
                                             R"("mediaType":"m"},{"path":"p/x","name":")" + c.name +
                                             R"(","type":"file","mediaType":"m"},{"path":"p/last","name":"last",)" +
                                             R"("type":"file","mediaType":"m"}])");
    ASSERT_TRUE(list) << c.name << ": " << list.error().description();
    // The entry under test stands between two good ones, so finding "last" at the back proves that
    // reading went on after a dropped entry.
    ASSERT_EQ(list->size(), c.kept ? 3u : 2u) << c.name;
    EXPECT_EQ(list->front().name, "good");
    EXPECT_EQ(list->back().name, "last");
  }
}

// Bytes that are not UTF-8, as received in an entry's name or in another of
// its texts: the parser reads a parsable copy, the texts come from the bytes
// received, and the entries holding such bytes are left out alone.
TEST(DriveEntry, EntriesWithBytesThatAreNotTextAreLeftOutOfAListReadInPlace) {
  // Of the five entries, the second has a stray byte in path and name, the third an unfinished
  // sequence in an optional text, and the fourth a stray byte beside a JSON escape. The first and
  // the last, whose name is a valid two-byte character, remain, which gives the size of 2 below.
  const std::string received =
      "[{\"path\":\"p/good\",\"name\":\"good\",\"type\":\"file\",\"mediaType\":\"m\"},"
      "{\"path\":\"p/bad\xFF\",\"name\":\"bad\xFF\",\"type\":\"file\",\"mediaType\":\"m\"},"
      "{\"path\":\"p/id\",\"name\":\"id\",\"type\":\"file\",\"mediaType\":\"m\",\"vaultFileId\":\"\xC3\"},"
      "{\"path\":\"p/esc\xFE\\n\",\"name\":\"esc\xFE\\n\",\"type\":\"file\",\"mediaType\":\"m\"},"
      "{\"path\":\"p/\xC3\xB1\",\"name\":\"\xC3\xB1\",\"type\":\"file\",\"mediaType\":\"m\"}]";
  auto document = std::make_shared<std::string>();
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of the text, so the capacity is
  // reserved before the text is assigned.
  document->reserve(received.size() + simdjson::SIMDJSON_PADDING);
  document->assign(received);
  const std::string parsed = DriveEntry::parsableCopy(*document, simdjson::SIMDJSON_PADDING);
  // Equal lengths let a position found in the parsed copy be used for the same place in the
  // received bytes.
  ASSERT_EQ(parsed.size(), document->size());

  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  // get() returns an error code that is zero on success, hence ASSERT_FALSE. The document is read
  // lazily from the parser and the copy, so both must outlive it and the array.
  ASSERT_FALSE(parser.iterate(parsed.data(), parsed.size(), parsed.capacity()).get(doc));
  simdjson::ondemand::array array;
  ASSERT_FALSE(doc.get_array().get(array));
  const auto list = DriveEntry::decodeArrayInPlace(array, document, 0, &parsed);
  ASSERT_TRUE(list) << list.error().description();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "good");
  EXPECT_EQ((*list)[1].name, "\xC3\xB1");
}

TEST(DriveEntry, TextAfterTheListIsNotJson) {
  const std::string list = R"([{"path":"p","name":"n","type":"file","mediaType":"m"}])";
  // In each case the list itself is complete, so the error can be found only by looking past its
  // closing bracket; trailing white space, tried last, is allowed.
  for (const char* after : {"]", "}", "],{}]", "}]", " x", ",[]"}) {
    auto decoded = DriveEntry::decodeList(list + after);
    ASSERT_FALSE(decoded) << after;
    EXPECT_EQ(decoded.error().domain, "NSCocoaErrorDomain") << after;
  }
  EXPECT_TRUE(DriveEntry::decodeList(list + " \n"));
}

TEST(DriveFileDownload, RequiresUrlSizeAndMediaType) {
  auto ok = DriveFileDownload::decode(
      R"({"url":"http://127.0.0.1:9/d/abc","size":10,"mediaType":"text/plain","extra":true})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "http://127.0.0.1:9/d/abc");
  EXPECT_EQ(ok->size, 10);
  EXPECT_FALSE(ok->updatedAt.has_value());

  // Each text has one defect. "not a url" and "/relative" are proper JSON strings, so they are
  // refused for not being absolute URLs, whereas the 7 is refused for its type.
  const char* bad[] = {
      R"({"url":"http://h/d","mediaType":"m"})",  // size is required here
      R"({"size":1,"mediaType":"m"})",
      R"({"url":"http://h/d","size":1})",
      R"({"url":"not a url","size":1,"mediaType":"m"})",
      R"({"url":"/relative","size":1,"mediaType":"m"})",
      R"({"url":"http://h/d","size":1.25,"mediaType":"m"})",
      R"({"url":7,"size":1,"mediaType":"m"})",
  };
  for (const char* json : bad) EXPECT_FALSE(DriveFileDownload::decode(json)) << json;
}

}  // namespace
