/*
 * Plants damaged, unreadable or unusual files where the store keeps a domain's snapshots, then
 * calls the store's operations on them. Damaged content must give an error with the expected code
 * that names the file, and must leave the bytes untouched until removal clears them. The last two
 * tests mark the other side of the line: members the store does not use may hold any valid JSON,
 * nested to a moderate depth. Together with the table of bad files they pin down what the decoder
 * accepts and what it refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot_store_test_support.h"
#include "unreadable_files.h"

namespace snapshot_test {
namespace {

using platform::SyncAnchor;

// The table expects this code for broken syntax and for a value of the wrong type, and the next
// one for a required member that is absent. A null anchor is present with the wrong type, so it
// counts as corrupt, not missing.
constexpr std::int64_t kCorrupt = platform::cocoa_error::kCoderReadCorrupt;
constexpr std::int64_t kMissing = platform::cocoa_error::kCoderValueNotFound;

// One damaged file: a label for failure messages, the exact content to write, and the error code
// that decoding it must give.
struct BadFile {
  const char* name;
  std::string bytes;
  std::int64_t code;
};

// `depth` arrays, one inside the other.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each entry breaks one thing, so a failure points at one rule. For example, {"paths":{"A":{}}}
// lacks its history and is missing, while the same path with "history":{} has one of the wrong
// type and is corrupt. The entries on ignored members show that the whole document is validated,
// not just the parts the store uses: {"paths":{},"extra":tru} fails although its paths are fine.
// The table is built on the first call and shared afterwards.
const std::vector<BadFile>& badFiles() {
  static const std::vector<BadFile> cases = {
      {"empty", "", kCorrupt},
      {"not JSON", "snapshots", kCorrupt},
      {"truncated", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":["a","b)", kCorrupt},
      {"cut after a member", R"({"paths":{"A":{"history":[]}},)", kCorrupt},
      {"trailing text", R"({"paths":{}} x)", kCorrupt},
      {"two documents", R"({"paths":{}}{"paths":{}})", kCorrupt},
      {"array at top", R"([])", kCorrupt},
      {"no paths", R"({})", kMissing},
      {"paths not an object", R"({"paths":[]})", kCorrupt},
      {"path not an object", R"({"paths":{"A":[]}})", kCorrupt},
      {"no history", R"({"paths":{"A":{}}})", kMissing},
      {"history not an array", R"({"paths":{"A":{"history":{}}}})", kCorrupt},
      {"snapshot not an object", R"({"paths":{"A":{"history":["X"]}}})", kCorrupt},
      {"no anchor", R"({"paths":{"A":{"history":[{"identifiers":[]}]}}})", kMissing},
      {"no identifiers", R"({"paths":{"A":{"history":[{"anchor":"X"}]}}})", kMissing},
      {"anchor a number", R"({"paths":{"A":{"history":[{"anchor":1,"identifiers":[]}]}}})", kCorrupt},
      {"anchor null", R"({"paths":{"A":{"history":[{"anchor":null,"identifiers":[]}]}}})", kCorrupt},
      {"identifiers a string", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":"a"}]}}})", kCorrupt},
      {"identifier a number", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":["a",2]}]}}})", kCorrupt},
      {"identifier null", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":[null]}]}}})", kCorrupt},
      {"missing comma", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":["a" "b"]}]}}})", kCorrupt},
      {"trailing comma", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":["a",]}]}}})", kCorrupt},
      {"unknown escape", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":["a\x"]}]}}})", kCorrupt},
      {"short unicode escape", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":["\u12"]}]}}})", kCorrupt},
      {"lone surrogate", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":["\ud800"]}]}}})", kCorrupt},
      {"raw control character", "{\"paths\":{\"A\":{\"history\":[{\"anchor\":\"X\",\"identifiers\":[\"a\tb\"]}]}}}",
       kCorrupt},
      {"invalid UTF-8", "{\"paths\":{\"A\":{\"history\":[{\"anchor\":\"X\",\"identifiers\":[\"\xC3\x28\"]}]}}}",
       kCorrupt},
      {"bad escape in a path", R"({"paths":{"A\q":{"history":[]}}})", kCorrupt},
      {"bad literal in an ignored member", R"({"paths":{},"extra":tru})", kCorrupt},
      {"bad number in an ignored member", R"({"paths":{"A":{"history":[],"n":01}}})", kCorrupt},
      {"bad array in an ignored member", R"({"x":[1,],"paths":{}})", kCorrupt},
      {"bad string in an ignored member", R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":[],"e":"\z"}]}}})",
       kCorrupt},
      // 32 KB of brackets once took the walk's stack with it.
      {"deep nesting at the top", R"({"paths":{},"x":)" + nestedArrays(16000) + "}", kCorrupt},
      {"deep nesting in a path", R"({"paths":{"A":{"history":[],"x":)" + nestedArrays(16000) + "}}}", kCorrupt},
      {"deep nesting in a snapshot",
       R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":[],"x":)" + nestedArrays(16000) + "}]}}}", kCorrupt},
      // A backslash outside any string once made the identifier scan read past the file.
      {"backslash outside a string", R"({"paths":{"":{"history":[{"anchor":"","identifiers":["":[\"}}]}]}}})",
       kCorrupt},
      {"nesting past the limit", R"({"paths":{},"x":)" + nestedArrays(300) + "}", kCorrupt},
  };
  return cases;
}

class SnapshotStoreDecodingTest : public SnapshotStoreTest {
 protected:
  // Call it only once the result is known to hold an error. Its checks are non-fatal, so one bad
  // file can report a wrong domain, code and text together, each labelled with the entry's name.
  void expectDecodingError(const platform::Error& error, const BadFile& bad) {
    EXPECT_EQ(error.domain, platform::kCocoaErrorDomain) << bad.name;
    EXPECT_EQ(error.code, bad.code) << bad.name << ": " << error.description();
    // The user learns which file to look at.
    EXPECT_NE(error.localizedDescriptionText().find(domainFile()), std::string::npos)
        << bad.name << ": " << error.description();
  }
};

TEST_F(SnapshotStoreDecodingTest, EveryOperationFailsOnAFileThatDoesNotDecodeAndLeavesItAsItWas) {
  for (const auto& bad : badFiles()) {
    writeBytes(domainFile(), bad.bytes);

    // Even a save has to decode the existing file first, because it adds to what is there.
    // Replacing an undecodable file with a fresh one would silently drop the snapshots of the
    // other folders.
    const auto saved = store_.save(kDomain, "A", ids({"a"}));
    ASSERT_FALSE(saved) << bad.name;
    expectDecodingError(saved.error(), bad);
    const auto found = store_.identifiers(kDomain, "A", SyncAnchor{"X"});
    ASSERT_FALSE(found) << bad.name;
    expectDecodingError(found.error(), bad);
    const auto current = store_.currentAnchor(kDomain, "A");
    ASSERT_FALSE(current) << bad.name;
    expectDecodingError(current.error(), bad);
    const auto tracked = store_.trackedPaths(kDomain);
    ASSERT_FALSE(tracked) << bad.name;
    expectDecodingError(tracked.error(), bad);
    // For the working set operations only the failure itself is checked, not its code or text. Two
    // of them, saving and seeding, would write on success, so they too are covered by the byte
    // comparison below.
    EXPECT_FALSE(store_.saveWorkingSet(kDomain, ids({"w"}))) << bad.name;
    EXPECT_FALSE(store_.workingSetIdentifiers(kDomain, SyncAnchor{"X"})) << bad.name;
    EXPECT_FALSE(store_.currentWorkingSetAnchor(kDomain)) << bad.name;
    EXPECT_FALSE(store_.seedWorkingSetAnchor(kDomain)) << bad.name;

    // A failing save never overwrites the file.
    EXPECT_EQ(readBytes(domainFile()), bad.bytes) << bad.name;
  }
  // Only removal clears it.
  ASSERT_TRUE(DriveEnumerationSnapshotStore::removePersisted(kDomain));
  // With the file gone the store starts afresh, so the same save that failed for each entry now
  // succeeds.
  EXPECT_TRUE(store_.save(kDomain, "A", ids({"a"})));
}

TEST_F(SnapshotStoreDecodingTest, AFileThatIsNoRegularFileOrTooLargeFailsEveryOperationAtOnceNamingIt) {
  for (const auto& bad : unreadableFiles()) {
    // The size limit comes from the store itself, so the test follows it if it changes.
    placeUnreadable(bad, domainFile(), DriveEnumerationSnapshotStore::kMaxFileBytes);
    // Generic because the operations return results of different types. A fatal assertion inside a
    // lambda leaves only the lambda, so the remaining operations and files are still tried; it
    // also keeps error() from being called on a success.
    const auto expectFailure = [&](const auto& result, const char* operation) {
      ASSERT_FALSE(result) << bad.name << ", " << operation;
      EXPECT_TRUE(result.error().is(platform::kCocoaErrorDomain, bad.code))
          << bad.name << ", " << operation << ": " << result.error().description();
      EXPECT_NE(result.error().localizedDescriptionText().find(domainFile()), std::string::npos)
          << bad.name << ", " << operation;
    };
    expectFailure(store_.save(kDomain, "A", ids({"a"})), "save");
    expectFailure(store_.identifiers(kDomain, "A", SyncAnchor{"X"}), "identifiers");
    expectFailure(store_.currentAnchor(kDomain, "A"), "currentAnchor");
    expectFailure(store_.trackedPaths(kDomain), "trackedPaths");
    expectFailure(store_.seedWorkingSetAnchor(kDomain), "seedWorkingSetAnchor");
  }
  // Removal clears it, whatever it is.
  ASSERT_TRUE(DriveEnumerationSnapshotStore::removePersisted(kDomain));
  EXPECT_TRUE(store_.save(kDomain, "A", ids({"a"})));
}

TEST_F(SnapshotStoreDecodingTest, ValidJsonInUnnamedMembersIsAccepted) {
  // The unnamed members hold valid but awkward values: an integer of 30 digits, too large for 64
  // bits, an escaped newline in a key, a surrogate pair, empty containers and a signed exponent. A
  // decoder that converted these values instead of only checking their syntax could reject the big
  // number.
  const std::string bytes =
      R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":["a"],"n":123456789012345678901234567890}],)"
      R"("o":{"k\n":[{},[],"\ud83d\ude00",0,-0.5E+2,true,false,null]}}},"more":"\u00e9"})";
  writeBytes(domainFile(), bytes);
  const auto found = store_.identifiers(kDomain, "A", SyncAnchor{"X"});
  ASSERT_TRUE(found) << found.error().description();
  // The first star unwraps the result, the second the optional set that is empty for an unknown
  // anchor.
  EXPECT_EQ(**found, ids({"a"}));
}

TEST_F(SnapshotStoreDecodingTest, ModeratelyNestedUnnamedMembersAreAccepted) {
  // The arrays under "x" start inside five open containers (root, paths, A, history, snapshot),
  // which makes 105 levels; those under "y" sit directly in the root, which makes 201. Both must
  // pass, whereas the table's 300 arrays in the root, 301 levels, must fail, so the nesting limit
  // has to lie between the two.
  writeBytes(domainFile(), R"({"paths":{"A":{"history":[{"anchor":"X","identifiers":["a"],"x":)" + nestedArrays(100) +
                               "}]}},\"y\":" + nestedArrays(200) + "}");
  const auto found = store_.identifiers(kDomain, "A", SyncAnchor{"X"});
  ASSERT_TRUE(found) << found.error().description();
  EXPECT_EQ(**found, ids({"a"}));
}

}  // namespace
}  // namespace snapshot_test
