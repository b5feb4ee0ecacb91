/*
 * Exercises DriveEnumerationSnapshotStore through its public calls and checks both what it returns
 * and the bytes it leaves on disk. Most tests save identifier sets for a domain and path, then
 * look them up by the anchor that the save returned. A domain's folders and its working set share
 * one JSON file, so several tests check that the two stay apart. Lookups answer on two levels: the
 * outer result tells whether the read worked, and the dereferenced optional tells whether a
 * snapshot was found. Other tests first plant hand-written files, loose permissions or a failing
 * file system.
 */
#include <gtest/gtest.h>

#include <simdjson.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "drive_core/bundle_identifiers.h"
#include "forwarding_file_system.h"
#include "snapshot_store_test_support.h"

namespace snapshot_test {
namespace {

namespace fs = std::filesystem;
using platform::SyncAnchor;

// Padding is dropped and the two characters unfit for file names are swapped: "ab" is "YWI=" in
// standard Base64 and becomes "YWI", and a "+" becomes "-" while a "/" becomes "_".
TEST(SnapshotFileName, IsUnpaddedUrlSafeBase64OfTheDomain) {
  struct Case {
    std::string domain;
    std::string file;
  };
  // The third domain is split into two literals because the three characters in a row form a
  // trigraph, which some language modes turn into a closing brace. Its bytes 3F 3F 3E give the
  // sextets 15, 51, 60, 62, and the last one is the "-" in "Pz8-".
  const std::vector<Case> cases = {
      {"abc", "YWJj.json"},
      {"ab", "YWI.json"},
      {"?"
       "?>",
       "Pz8-.json"},
      {"\xFB\xFF", "-_8.json"},  // "+/8=" in standard Base64
      {"a", "YQ.json"},
  };
  for (const auto& c : cases) {
    // The file name is streamed on failure only as the raw domain, which for the fourth case is
    // not valid UTF-8.
    EXPECT_EQ(DriveEnumerationSnapshotStore::snapshotFileName({c.domain}), c.file) << c.domain;
  }
}

TEST_F(SnapshotStoreTest, FirstSaveCreatesTheDomainFileUnderTheSupportFolder) {
  // Reading a missing file creates nothing: no snapshots, no folder.
  EXPECT_EQ(*store_.currentAnchor(kDomain, "A"), std::nullopt);
  EXPECT_TRUE(store_.trackedPaths(kDomain)->empty());
  EXPECT_EQ(*store_.identifiers(kDomain, "A", SyncAnchor{"X"}), std::nullopt);
  EXPECT_EQ(*store_.currentWorkingSetAnchor(kDomain), std::nullopt);
  EXPECT_EQ(*store_.workingSetIdentifiers(kDomain, SyncAnchor{"X"}), std::nullopt);
  // Checked before the first save, since that save creates the folder and would hide one made by a
  // read.
  EXPECT_FALSE(fs::exists(rootFolder()));

  // The identifiers are given out of order so that the byte comparison below can show the sorting.
  const auto anchor = store_.save(kDomain, "A", ids({"path:b", "path:a"}));
  ASSERT_TRUE(anchor) << anchor.error().description();
  EXPECT_EQ(rootFolder(),
            home_.path() + "/Library/Containers/" + std::string(drive_core::hostBundleIdentifier) +
                ".file-provider/Data/Library/Application Support/KestroDesktopDrive/EnumerationSnapshots");
  EXPECT_TRUE(fs::exists(domainFile()));
  // The anchor is the UTF-8 of an upper-case UUID, and identifiers are stored sorted.
  EXPECT_EQ(anchor->bytes.size(), 36u);
  for (const char c : anchor->bytes) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  // The whole file is compared, so extra whitespace, a trailing newline or an additional member
  // would fail here. Only the anchor is taken from the result, because it differs from save to
  // save.
  EXPECT_EQ(readBytes(domainFile()), "{\"paths\":{\"A\":{\"history\":[{\"anchor\":\"" + anchor->bytes +
                                         "\",\"identifiers\":[\"path:a\",\"path:b\"]}]}}}");
  EXPECT_EQ(*store_.currentAnchor(kDomain, "A"), *anchor);
}

// A folder's identifier texts come in listing order, repeats possible: the
// file holds each once, in ascending byte order, also where they share a long
// prefix, tie on the eight bytes past it, are prefixes of one another, or
// differ in bytes above 0x7F.
TEST_F(SnapshotStoreTest, SavedTextsAreStoredInAscendingOrderOnceEach) {
  const std::string p = "path:S2VzdHJvL01pcyBhcmNoaXZvcy9PZmljaW5hL0lNR";
  // The first list has eleven texts and nine distinct ones, the second six and five. In the
  // second, the bare "path:" must come first and "path:a" last, because the shared prefix goes on
  // with "S" (0x53), which is below "a" (0x61).
  const std::vector<std::string> cases[] = {
      {p + "b", p + "abcdefgh1", p + "\xC3\xB1", p + "abcdefgh0", p, p + "a", p + "abcdefgh", p + "abcdefgh0", p + "a",
       p + "Z", p + "abcdefgi"},
      {p + "b", "path:a", p + "a", "path:", "path:a", p + "\x7F"},
  };
  std::size_t folder = 0;
  for (const auto& texts : cases) {
    const std::string path = "folder" + std::to_string(folder++);
    // The views point into the strings of the case, which outlive the call.
    ASSERT_TRUE(store_.saveTexts(kDomain, path, std::vector<std::string_view>(texts.begin(), texts.end())));
    // std::string compares its bytes as unsigned values, so this set gives the expected order as
    // well as dropping the repeats: the text that goes on with 0xC3 lands after the one with "b".
    const std::set<std::string> sorted(texts.begin(), texts.end());
    std::string expected = "\"identifiers\":[";
    // A text right after the opening bracket gets no comma. The texts contain nothing that JSON
    // must escape, so they can be pasted in as they are.
    for (const auto& text : sorted) expected += (expected.back() == '[' ? "\"" : ",\"") + text + "\"";
    expected += "]}";
    // Only a part of the file is searched for, since it also holds random anchors and, in the
    // second round, the first folder.
    EXPECT_NE(readBytes(domainFile()).find(expected), std::string::npos) << path << ": " << readBytes(domainFile());
  }
}

TEST_F(SnapshotStoreTest, KeepsOnlyTheFourNewestSnapshotsOfAPath) {
  std::vector<SyncAnchor> anchors;
  for (int i = 0; i < 5; ++i) anchors.push_back(*store_.save(kDomain, "Mis archivos", ids({"id" + std::to_string(i)})));

  // The fifth save pushed out the first snapshot. Its anchor is then simply not found, which is a
  // successful read with no value and not an error.
  EXPECT_EQ(*store_.identifiers(kDomain, "Mis archivos", anchors[0]), std::nullopt);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(*store_.identifiers(kDomain, "Mis archivos", anchors[i]), ids({"id" + std::to_string(i)})) << i;
  }
  EXPECT_EQ(*store_.currentAnchor(kDomain, "Mis archivos"), anchors[4]);
  // An anchor of one path does not resolve under another.
  EXPECT_EQ(*store_.identifiers(kDomain, "Biblioteca", anchors[4]), std::nullopt);
}

// An anchor stands for one save, not for the content: an anchor derived from the set would come
// out equal for both saves.
TEST_F(SnapshotStoreTest, IdenticalSetsGetDistinctAnchorsThatBothResolve) {
  const auto set = ids({"path:x", "path:y"});
  const auto first = *store_.save(kDomain, "P", set);
  const auto second = *store_.save(kDomain, "P", set);
  EXPECT_NE(first, second);
  EXPECT_EQ(*store_.identifiers(kDomain, "P", first), set);
  EXPECT_EQ(*store_.identifiers(kDomain, "P", second), set);
}

TEST_F(SnapshotStoreTest, EmptySetIsASnapshotToo) {
  const auto anchor = *store_.save(kDomain, "", {});
  // The optional must hold an empty set. A nullopt would compare unequal, so "saved with nothing
  // in it" stays distinct from "unknown anchor". The empty path is a valid key as well.
  EXPECT_EQ(*store_.identifiers(kDomain, "", anchor), ItemIdentifierSet{});
}

TEST_F(SnapshotStoreTest, AnchorThatIsNotUtf8IsAbsentWithoutReadingTheFile) {
  // Content that cannot be parsed makes a read visible: if the file were opened for the anchor
  // below, the call would fail instead of answering nullopt.
  writeBytes(domainFile(), "this is not JSON");
  const SyncAnchor notUtf8{"\xFF\xFE"};
  EXPECT_EQ(*store_.identifiers(kDomain, "A", notUtf8), std::nullopt);
  EXPECT_EQ(*store_.workingSetIdentifiers(kDomain, notUtf8), std::nullopt);
  // A valid anchor does read it, and fails.
  EXPECT_FALSE(store_.identifiers(kDomain, "A", SyncAnchor{"X"}));
}

TEST_F(SnapshotStoreTest, TrackedPathsGoShallowestFirstAndLeaveOutTheWorkingSet) {
  for (const char* path : {"B", "A/B", "", "A", "C//D/", "/E"}) ASSERT_TRUE(store_.save(kDomain, path, ids({"x"})));
  ASSERT_TRUE(store_.saveWorkingSet(kDomain, ids({"x"})));
  // Depth counts the non-empty parts between slashes: "" has none, "/E" has one like "A" and "B",
  // and "C//D/" has two like "A/B". Equal depths go in byte order, which puts "/E" before "A"
  // because "/" is 0x2F and "A" is 0x41.
  EXPECT_EQ(*store_.trackedPaths(kDomain), (std::vector<std::string>{"", "/E", "A", "B", "A/B", "C//D/"}));
}

TEST_F(SnapshotStoreTest, SeedOnAMissingFileWritesOneEmptyWorkingSetSnapshot) {
  const auto anchor = store_.seedWorkingSetAnchor(kDomain);
  ASSERT_TRUE(anchor) << anchor.error().description();
  // The NUL of the working-set key is written as the standard escape.
  EXPECT_EQ(readBytes(domainFile()), "{\"paths\":{\"\\u0000working-set\":{\"history\":[{\"anchor\":\"" + anchor->bytes +
                                         "\",\"identifiers\":[]}]}}}");
  // The length is given because the text starts with a NUL, where a plain C string would end at
  // once: one NUL and eleven characters make 12.
  EXPECT_EQ(DriveEnumerationSnapshotStore::workingSetSnapshotPath, std::string("\0working-set", 12));
  EXPECT_EQ(*store_.currentWorkingSetAnchor(kDomain), *anchor);
  // The file now has one member, the working set, and that one does not count as a tracked folder.
  EXPECT_TRUE(store_.trackedPaths(kDomain)->empty());
}

TEST_F(SnapshotStoreTest, SeedSavesTheUnionOfEveryFolderNewestIdentifiers) {
  ASSERT_TRUE(store_.save(kDomain, "A", ids({"old-a"})));
  ASSERT_TRUE(store_.save(kDomain, "A", ids({"a", "shared"})));
  ASSERT_TRUE(store_.save(kDomain, "B", ids({"b", "shared"})));
  ASSERT_TRUE(store_.saveWorkingSet(kDomain, ids({"stale"})));
  const auto seeded = *store_.seedWorkingSetAnchor(kDomain);
  // Newest only: "old-a" was replaced by A's second save, and "stale" came from an earlier working
  // set, which does not feed the union. "shared" is in both folders and appears once.
  EXPECT_EQ(*store_.workingSetIdentifiers(kDomain, seeded), ids({"a", "b", "shared"}));
  EXPECT_EQ(*store_.currentWorkingSetAnchor(kDomain), seeded);
}

TEST_F(SnapshotStoreTest, WorkingSetIdentifiersFallBackToTheCurrentUnionForAFolderAnchor) {
  const auto folderAnchor = *store_.save(kDomain, "A", ids({"a1"}));
  ASSERT_TRUE(store_.save(kDomain, "A", ids({"a2"})));
  ASSERT_TRUE(store_.save(kDomain, "B", ids({"b"})));
  const auto workingSet = *store_.saveWorkingSet(kDomain, ids({"w"}));

  EXPECT_EQ(*store_.workingSetIdentifiers(kDomain, workingSet), ids({"w"}));
  // The union as it is now, not as it was when the folder anchor was made.
  EXPECT_EQ(*store_.workingSetIdentifiers(kDomain, folderAnchor), ids({"a2", "b"}));
  // The fallback needs an anchor that some folder in the file still holds; a made-up one finds
  // nothing.
  EXPECT_EQ(*store_.workingSetIdentifiers(kDomain, SyncAnchor{"unknown"}), std::nullopt);
  // A working-set anchor is not a folder's.
  EXPECT_EQ(*store_.identifiers(kDomain, "A", workingSet), std::nullopt);
}

TEST_F(SnapshotStoreTest, PathsAndIdentifiersWithEscapesAndNonAsciiRoundTrip) {
  const std::string path = "Mis archivos/A\xC3\xB1o \"2024\"\t\\ caf\xC3\xA9/\xF0\x9F\x93\x81";
  // The explicit length 10 keeps the text whole past its embedded NUL: three characters, the NUL
  // and six more.
  const auto set = ids({"path:\"quoted\"", "back\\slash", std::string("nul\0inside", 10), "ctl\x01\x1F",
                        "\xE6\x97\xA5\xE6\x9C\xAC", "slash/\xC3\xBC"});
  const auto anchor = *store_.save(kDomain, path, set);
  ASSERT_TRUE(store_.saveWorkingSet(kDomain, ids({"w"})));
  // Saving other paths copies these members back as they were written.
  ASSERT_TRUE(store_.save(kDomain, "other", ids({"o"})));
  ASSERT_TRUE(store_.save(kDomain, "other", ids({"o2"})));

  EXPECT_EQ(*store_.identifiers(kDomain, path, anchor), set);
  EXPECT_EQ(*store_.currentAnchor(kDomain, path), anchor);
  // "other" has one part and the long path has three, so the order follows depth.
  EXPECT_EQ(*store_.trackedPaths(kDomain), (std::vector<std::string>{"other", path}));
  // A folder anchor given as a working-set anchor: every folder's newest identifiers.
  auto everything = set;
  // Only "o2" is added, since the second save of "other" replaced "o" as its newest set.
  everything.insert({"o2"});
  EXPECT_EQ(*store_.workingSetIdentifiers(kDomain, anchor), everything);

  // The file is valid JSON whose "paths" has exactly the three members.
  simdjson::dom::parser parser;
  // The element refers to memory owned by the parser, so the parser has to stay alive while it is
  // used.
  simdjson::dom::element root;
  const auto bytes = readBytes(domainFile());
  // get returns an error code that converts to true on failure, hence ASSERT_FALSE for a
  // successful parse.
  ASSERT_FALSE(parser.parse(bytes).get(root));
  // The three are the long path, "other" and the working set.
  EXPECT_EQ(simdjson::dom::object(root["paths"]).size(), 3u);
}

TEST_F(SnapshotStoreTest, PrettyPrintedReorderedFileWithExtraMembersReadsTheSame) {
  // The same content as a compact file would hold, written by another writer:
  // indented, members in another order, escapes where none are needed, and
  // members the format does not name.
  const std::string pretty = R"({
  "version" : 3,
  "paths" : {
    "B" : { "history" : [ ] },
    "\u0000working-set" : {
      "history" : [ { "identifiers" : [ "w" ], "anchor" : "W-1" } ]
    },
    "A" : {
      "note" : { "nested" : [ 1, -2.5e3, true, false, null, "x" ] },
      "hist\u006fry" : [
        { "anchor" : "A-1", "identifiers" : [ "a\/1" ] },
        {
          "identifiers" : [
            "a2",
            "a\u00f1"
          ],
          "extra" : "ignored",
          "anchor" : "A-\u0032"
        }
      ]
    }
  }
}
)";
  writeBytes(domainFile(), pretty);

  // B is listed although its history is empty, so a tracked path does not always have a current
  // anchor.
  EXPECT_EQ(*store_.trackedPaths(kDomain), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(*store_.currentAnchor(kDomain, "A"), SyncAnchor{"A-2"});
  EXPECT_EQ(*store_.currentAnchor(kDomain, "B"), std::nullopt);
  EXPECT_EQ(*store_.identifiers(kDomain, "A", SyncAnchor{"A-1"}), ids({"a/1"}));
  EXPECT_EQ(*store_.identifiers(kDomain, "A", SyncAnchor{"A-2"}), ids({"a2", "a\xC3\xB1"}));
  EXPECT_EQ(*store_.currentWorkingSetAnchor(kDomain), SyncAnchor{"W-1"});
  EXPECT_EQ(*store_.workingSetIdentifiers(kDomain, SyncAnchor{"W-1"}), ids({"w"}));

  // A save on top keeps every other member readable, and A's older snapshots.
  const auto a3 = *store_.save(kDomain, "A", ids({"a3"}));
  const auto b1 = *store_.save(kDomain, "B", ids({"b"}));
  // A now has three snapshots, below the limit of four, so the two from the hand-written file must
  // still resolve.
  EXPECT_EQ(*store_.identifiers(kDomain, "A", SyncAnchor{"A-1"}), ids({"a/1"}));
  EXPECT_EQ(*store_.identifiers(kDomain, "A", SyncAnchor{"A-2"}), ids({"a2", "a\xC3\xB1"}));
  EXPECT_EQ(*store_.identifiers(kDomain, "A", a3), ids({"a3"}));
  EXPECT_EQ(*store_.identifiers(kDomain, "B", b1), ids({"b"}));
  EXPECT_EQ(*store_.workingSetIdentifiers(kDomain, SyncAnchor{"W-1"}), ids({"w"}));
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const auto bytes = readBytes(domainFile());
  ASSERT_FALSE(parser.parse(bytes).get(root)) << bytes;
}

TEST_F(SnapshotStoreTest, RemovePersistedDeletesOnlyThatDomainFile) {
  const platform::DomainIdentifier other{"other-domain"};
  ASSERT_TRUE(store_.save(kDomain, "A", ids({"a"})));
  ASSERT_TRUE(store_.save(other, "A", ids({"a"})));

  ASSERT_TRUE(DriveEnumerationSnapshotStore::removePersisted(kDomain));
  EXPECT_FALSE(fs::exists(domainFile()));
  EXPECT_TRUE(fs::exists(domainFile(other)));
  // No file: success, nothing changes.
  ASSERT_TRUE(DriveEnumerationSnapshotStore::removePersisted(kDomain));
  EXPECT_TRUE(fs::exists(domainFile(other)));
  // A save after the removal starts a new file.
  const auto anchor = *store_.save(kDomain, "B", ids({"b"}));
  // The same store object made the earlier save of A, so this also shows that nothing it may
  // remember brings A back.
  EXPECT_EQ(*store_.trackedPaths(kDomain), std::vector<std::string>{"B"});
  EXPECT_EQ(*store_.identifiers(kDomain, "B", anchor), ids({"b"}));
}

TEST_F(SnapshotStoreTest, RemovePersistedUsesTheGivenRootAsTheFolderOfTheFiles) {
  const std::string root = home_.path() + "/elsewhere";
  DriveEnumerationSnapshotStore explicitStore(root);
  ASSERT_TRUE(explicitStore.save(kDomain, "A", ids({"a"})));
  ASSERT_TRUE(store_.save(kDomain, "A", ids({"a"})));
  // An explicit root holds the files directly, with no further subfolder.
  const std::string file = root + "/" + DriveEnumerationSnapshotStore::snapshotFileName(kDomain);
  ASSERT_TRUE(fs::exists(file));

  ASSERT_TRUE(DriveEnumerationSnapshotStore::removePersisted(kDomain, root));
  EXPECT_FALSE(fs::exists(file));
  // The default root has a file of the same name for the same domain, which must not be touched.
  EXPECT_TRUE(fs::exists(domainFile()));
  // An empty folder, or a folder that does not exist, is no error.
  EXPECT_TRUE(DriveEnumerationSnapshotStore::removePersisted(kDomain, root));
  EXPECT_TRUE(DriveEnumerationSnapshotStore::removePersisted(kDomain, home_.path() + "/missing"));
}

// The atomic write reports a failure at commit; the temporary file is dropped.
class FailingCommitFileSystem : public ForwardingFileSystem {
 public:
  // Begins a real atomic write and wraps its writer, so the bytes are really written and only the
  // last step fails. If the real write cannot begin, that error is passed on unchanged.
  platform::Result<std::unique_ptr<platform::AtomicFileWriter>> beginAtomicWrite(const std::string& path,
                                                                                 std::uint32_t mode) override {
    struct Writer : platform::AtomicFileWriter {
      std::unique_ptr<platform::AtomicFileWriter> real;
      platform::Status append(std::string_view bytes) override { return real->append(bytes); }
      // The real writer's commit is not called, so the new content does not take the target's
      // place.
      platform::Status commit() override {
        return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFileWriteOutOfSpace, "disk full"));
      }
    };
    auto real = real_.beginAtomicWrite(path, mode);
    if (!real) return platform::fail(real.error());
    auto writer = std::make_unique<Writer>();
    writer->real = std::move(*real);
    return std::unique_ptr<platform::AtomicFileWriter>(std::move(writer));
  }
};

TEST_F(SnapshotStoreTest, FailingPersistLeavesThePreviousFile) {
  const auto kept = *store_.save(kDomain, "A", ids({"a"}));
  const auto before = readBytes(domainFile());
  {
    // The store is not handed this object; being alive is enough for it to take effect. The block
    // ends its life before the file is read again.
    FailingCommitFileSystem failing;
    const auto result = store_.save(kDomain, "A", ids({"b"}));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(platform::kCocoaErrorDomain, platform::cocoa_error::kFileWriteOutOfSpace));
    // Seeding writes through the same path, so it must report the failure too instead of returning
    // an anchor that was not stored.
    EXPECT_FALSE(store_.seedWorkingSetAnchor(kDomain));
  }
  EXPECT_EQ(readBytes(domainFile()), before);
  EXPECT_EQ(*store_.currentAnchor(kDomain, "A"), kept);
}

TEST_F(SnapshotStoreTest, SaveFailsWhenTheRootFolderCannotBeCreated) {
  const std::string blocker = home_.path() + "/not-a-folder";
  writeBytes(blocker, "x");
  // The root would lie beneath a regular file, so no folder can be made there. Constructing the
  // store does not report this; the first save does.
  DriveEnumerationSnapshotStore store(blocker + "/snapshots");
  EXPECT_FALSE(store.save(kDomain, "A", ids({"a"})));
  // Reading needs no folder: nothing there means no snapshots.
  EXPECT_EQ(*store.currentAnchor(kDomain, "A"), std::nullopt);
}

TEST(SnapshotStoreShared, IsOneInstanceWithTheDefaultRoot) {
  // Comes first so that the default root lies in a temporary home when the shared store saves.
  TempHome home;
  auto& shared = DriveEnumerationSnapshotStore::shared();
  EXPECT_EQ(&shared, &DriveEnumerationSnapshotStore::shared());
  const auto anchor = *shared.save(kDomain, "A", ids({"a"}));
  // A separate default store finds the anchor, which shows that both use the same file and that
  // the save reached the disk.
  DriveEnumerationSnapshotStore other;
  EXPECT_EQ(*other.identifiers(kDomain, "A", anchor), ids({"a"}));
}

// The snapshots name the user's folders: owner-only files in owner-only
// folders, and folders an earlier version left open are closed on the next save.
TEST_F(SnapshotStoreTest, SnapshotFilesAndTheirFoldersAreOwnerOnly) {
  const std::string support = *drive_core::DriveSupportFolder::directory(false);
  writeBytes(domainFile(), R"({"paths":{}})");
  // Modes are set explicitly so that the loose starting state does not depend on the umask of the
  // test run.
  fs::permissions(domainFile(), fs::perms(0644));
  fs::permissions(rootFolder(), fs::perms(0755));
  fs::permissions(support, fs::perms(0755));

  ASSERT_TRUE(store_.save(kDomain, "A", ids({"a"})));
  EXPECT_EQ(fs::status(domainFile()).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(rootFolder()).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(support).permissions(), fs::perms(0700));

  // A fresh home: everything created owner-only.
  TempHome fresh;
  // From here on rootFolder() and domainFile() name paths in the fresh home, because they look up
  // the support folder at each call.
  DriveEnumerationSnapshotStore store;
  ASSERT_TRUE(store.save(kDomain, "A", ids({"a"})));
  EXPECT_EQ(fs::status(domainFile()).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(rootFolder()).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(*drive_core::DriveSupportFolder::directory(false)).permissions(), fs::perms(0700));
}

// A save, or removing the domain's file, takes what saves killed before their
// rename left behind; other files stay.
TEST_F(SnapshotStoreTest, AbandonedTemporaryFilesGoOnTheNextSaveAndOnRemoval) {
  ASSERT_TRUE(store_.save(kDomain, "A", ids({"a"})));
  const std::string name = DriveEnumerationSnapshotStore::snapshotFileName(kDomain);
  // Temporary files sit beside their target and are named with a dot, the target's name, a UUID
  // and ".tmp". The target's name in the middle tells which domain a leftover belongs to.
  const std::string abandoned = rootFolder() + "/." + name + ".6F9619FF-8B86-D011-B42D-00C04FC964FF.tmp";
  const std::string otherDomains =
      rootFolder() + "/." + DriveEnumerationSnapshotStore::snapshotFileName(platform::DomainIdentifier{"other"}) +
      ".6F9619FF-8B86-D011-B42D-00C04FC964FF.tmp";
  // The JSON is cut off in the middle, as an interrupted write would leave it.
  for (const auto& path : {abandoned, otherDomains}) writeBytes(path, R"({"paths":{)");
  ASSERT_TRUE(store_.save(kDomain, "A", ids({"b"})));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(otherDomains));

  // Planted again because the save above already removed it, so that the removal is tested on its
  // own.
  writeBytes(abandoned, R"({"paths":{)");
  ASSERT_TRUE(DriveEnumerationSnapshotStore::removePersisted(kDomain));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(domainFile()));
}

}  // namespace
}  // namespace snapshot_test
