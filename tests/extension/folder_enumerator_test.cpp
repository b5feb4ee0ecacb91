// The folder enumerator through the real plug-in against the real service.
#include <algorithm>
#include <filesystem>
#include <set>

#include "drive_core/drive_enumeration_snapshot_store.h"
#include "drive_core/drive_support_folder.h"
#include "extension_harness.h"

namespace extension_test {
namespace {

using platform::fileprovider_error::kNotAuthenticated;
using platform::fileprovider_error::kServerUnreachable;
using platform::fileprovider_error::kSyncAnchorExpired;

constexpr const char* kMyFiles = "Kestro/Mis archivos";

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::set<std::string> filesUnder(const std::string& folder) {
  std::set<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) paths.insert(entry.path().string());
  return paths;
}

class FolderEnumeratorTest : public ExtensionTest {
 protected:
  void SetUp() override {
    writeFile("Kestro/Mis archivos/b.txt", "bee");
    writeFile("Kestro/Mis archivos/a.pdf", "%PDF");
    makeDirectory("Kestro/Mis archivos/sub");
  }
};

TEST_F(FolderEnumeratorTest, ListsTheFolderInOneBatchAndRecordsASnapshot) {
  const auto calls = enumerate(id(kMyFiles));
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
  EXPECT_FALSE(calls[1].page.has_value());
  // The service's order (by name), each entry an item.
  ASSERT_EQ(filenames(calls[0].items), (std::vector<std::string>{"a.pdf", "b.txt", "sub"}));
  const ItemSnapshot& pdf = calls[0].items[0];
  EXPECT_EQ(pdf.identifier, id("Kestro/Mis archivos/a.pdf").rawValue);
  EXPECT_EQ(pdf.parentIdentifier, id(kMyFiles).rawValue);
  EXPECT_EQ(pdf.contentType, "com.adobe.pdf");
  EXPECT_EQ(pdf.documentSize, 4);
  EXPECT_EQ(pdf.capabilities, 43u);
  EXPECT_TRUE(pdf.contentModificationDate.has_value());
  EXPECT_FALSE(pdf.contentVersion.empty());
  const ItemSnapshot& sub = calls[0].items[2];
  EXPECT_EQ(sub.contentType, "public.folder");
  EXPECT_EQ(sub.capabilities, 43u);
  EXPECT_EQ(sub.documentSize, std::nullopt);

  // One listing of the folder, and the snapshot it recorded answers the
  // current-anchor request without another one.
  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{"POST /api/desktop-drive/list {\"path\":\"Kestro/Mis archivos\"}"}));
  resetLog();
  EXPECT_TRUE(currentAnchor(id(kMyFiles)).has_value());
  EXPECT_TRUE(requests().empty());
}

// Whatever the service lists is reported as it says it: names that are no
// file names, paths that are not the folder's path plus the name, one path
// twice. The snapshots keep them as identifier texts, and no file or folder
// is made from any of them.
TEST_F(FolderEnumeratorTest, OddListedNamesArePassedOnAndNeverBecomeLocalFiles) {
  auto entry = [](const std::string& path, const std::string& name) {
    return R"({"path":")" + path + R"(","name":")" + name + R"(","type":"file","size":1,"mediaType":"text/plain"})";
  };
  const std::vector<std::pair<std::string, std::string>> listed = {
      {"Kestro/Mis archivos/p1", ".."},        {"Kestro/Mis archivos/p2", "."},
      {"Kestro/Mis archivos/p3", ""},          {"Kestro/Mis archivos/p4", "a/b"},
      {"Kestro/Mis archivos/p5", "a\\u0000b"}, {"Otra carpeta/ajeno", "ajeno"},
      {"Kestro/Mis archivos/p1", "repetido"},  {"../../fuera", "fuera"},
  };
  std::string body = R"({"success":true,"result":[)";
  for (std::size_t i = 0; i < listed.size(); ++i) body += (i ? "," : "") + entry(listed[i].first, listed[i].second);
  body += "]}";
  const auto before = filesUnder(home_.path());

  fault("/api/desktop-drive/list", 200, body);
  const auto calls = enumerate(id(kMyFiles));
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
  ASSERT_EQ(calls[0].items.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string name = i == 4 ? std::string("a\0b", 3) : listed[i].second;
    EXPECT_EQ(calls[0].items[i].filename, name) << i;
    EXPECT_EQ(calls[0].items[i].identifier, id(listed[i].first).rawValue) << i;
  }
  EXPECT_EQ(calls[0].items[5].parentIdentifier, id("Otra carpeta").rawValue);

  // The snapshot holds them: a change request against it finds them all again.
  const auto anchor = currentAnchor(id(kMyFiles));
  ASSERT_TRUE(anchor.has_value());
  fault("/api/desktop-drive/list", 200, body);
  const auto changed = changes(id(kMyFiles), *anchor);
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].items.size(), listed.size());
  EXPECT_TRUE(changed[1].identifiers.empty());

  // Only the snapshot file (and its lock) is new under the home folder.
  for (const auto& path : filesUnder(home_.path())) {
    if (before.count(path)) continue;
    EXPECT_NE(path.find("/EnumerationSnapshots"), std::string::npos) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home_.path()).parent_path() / "fuera"));
}

TEST_F(FolderEnumeratorTest, RootContainerEnumeratesTheTopLevel) {
  const auto calls = enumerate(platform::ItemIdentifier::rootContainer());
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
  ASSERT_EQ(filenames(calls[0].items), (std::vector<std::string>{"Kestro"}));
  EXPECT_EQ(calls[0].items[0].parentIdentifier, "NSFileProviderRootContainerItemIdentifier");
  EXPECT_EQ(calls[0].items[0].capabilities, 1u);
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"POST /api/desktop-drive/list {\"path\":\"\"}"}));
}

TEST_F(FolderEnumeratorTest, EmptyFolderAndAnyPage) {
  makeDirectory("Kestro/Mis archivos/empty");
  const auto calls = enumerate(id("Kestro/Mis archivos/empty"), platform::EnumerationPage{"page-7"});
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
  EXPECT_TRUE(calls[0].items.empty());
  EXPECT_FALSE(calls[1].page.has_value());
  // The empty snapshot was recorded: its anchor comes back without a listing.
  resetLog();
  EXPECT_TRUE(currentAnchor(id("Kestro/Mis archivos/empty")).has_value());
  EXPECT_TRUE(requests().empty());

  // A later page gets the whole listing again.
  const auto again = enumerate(id(kMyFiles), platform::EnumerationPage{"not-the-first"});
  ASSERT_EQ(callNames(again), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
  EXPECT_EQ(filenames(again[0].items), (std::vector<std::string>{"a.pdf", "b.txt", "empty", "sub"}));
}

TEST_F(FolderEnumeratorTest, ChangesAcrossARenameAndAnEmptying) {
  const auto anchor0 = currentAnchor(id(kMyFiles));
  ASSERT_TRUE(anchor0.has_value());

  // Nothing changed: every child is reported as updated, no deletion, a new anchor.
  auto calls = changes(id(kMyFiles), *anchor0);
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"didUpdateItems", "didDeleteItemsWithIdentifiers",
                                                        "finishEnumeratingChangesUpToSyncAnchor"}));
  EXPECT_EQ(filenames(calls[0].items), (std::vector<std::string>{"a.pdf", "b.txt", "sub"}));
  EXPECT_TRUE(calls[1].identifiers.empty());
  EXPECT_FALSE(calls[2].moreComing);
  const std::string anchor1 = calls[2].anchor.value();
  EXPECT_NE(anchor1, *anchor0);
  EXPECT_EQ(anchor1.size(), 36u);

  // Renamed on the service: old identifier deleted, new one updated.
  rename("Kestro/Mis archivos/b.txt", "Kestro/Mis archivos/c.txt");
  calls = changes(id(kMyFiles), anchor1);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(filenames(calls[0].items), (std::vector<std::string>{"a.pdf", "c.txt", "sub"}));
  EXPECT_EQ(calls[1].identifiers, (std::vector<std::string>{id("Kestro/Mis archivos/b.txt").rawValue}));
  const std::string anchor2 = calls[2].anchor.value();

  // Emptied: everything deleted, nothing updated.
  removeAll("Kestro/Mis archivos");
  makeDirectory("Kestro/Mis archivos");
  calls = changes(id(kMyFiles), anchor2);
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"didUpdateItems", "didDeleteItemsWithIdentifiers",
                                                        "finishEnumeratingChangesUpToSyncAnchor"}));
  EXPECT_TRUE(calls[0].items.empty());
  EXPECT_EQ(sorted(calls[1].identifiers),
            sorted({id("Kestro/Mis archivos/a.pdf").rawValue, id("Kestro/Mis archivos/c.txt").rawValue,
                    id("Kestro/Mis archivos/sub").rawValue}));

  // The deletions were reported once: the next change set is empty.
  calls = changes(id(kMyFiles), calls[2].anchor.value());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].items.empty());
  EXPECT_TRUE(calls[1].identifiers.empty());

  // An older anchor still in the history answers against its own snapshot.
  calls = changes(id(kMyFiles), anchor1);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].identifiers.size(), 3u);
}

TEST_F(FolderEnumeratorTest, MovedAwayShowsOnlyAsADeletionHere) {
  const auto anchor = currentAnchor(id(kMyFiles)).value();
  rename("Kestro/Mis archivos/a.pdf", "Kestro/Mis archivos/sub/a.pdf");
  const auto calls = changes(id(kMyFiles), anchor);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(filenames(calls[0].items), (std::vector<std::string>{"b.txt", "sub"}));
  EXPECT_EQ(calls[1].identifiers, (std::vector<std::string>{id("Kestro/Mis archivos/a.pdf").rawValue}));
}

TEST_F(FolderEnumeratorTest, ExpiredAnchorsEndWithTheErrorAlone) {
  const auto first = currentAnchor(id(kMyFiles)).value();
  resetLog();
  // Unknown anchors, anchors of another folder and bytes that are not UTF-8.
  const auto otherFolders = currentAnchor(platform::ItemIdentifier::rootContainer()).value();
  resetLog();
  for (const std::string& anchor :
       {std::string("00000000-0000-0000-0000-000000000000"), otherFolders, std::string("\xff\xfe"), std::string()}) {
    const auto calls = changes(id(kMyFiles), anchor);
    ASSERT_EQ(callNames(calls), (std::vector<std::string>{"finishEnumeratingWithError"}));
    EXPECT_TRUE(calls[0].error->is(platform::kFileProviderErrorDomain, kSyncAnchorExpired));
  }
  EXPECT_TRUE(requests().empty()) << "an expired anchor makes no listing";

  // Four more snapshots push the first anchor out of the folder's history.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(enumerate(id(kMyFiles)).size(), 2u);
  const auto calls = changes(id(kMyFiles), first);
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"finishEnumeratingWithError"}));
  EXPECT_EQ(calls[0].error->code, kSyncAnchorExpired);
}

TEST_F(FolderEnumeratorTest, CurrentAnchorOfAFolderNeverEnumerated) {
  // Listed and recorded on first request, then answered from the store.
  const auto first = currentAnchor(id(kMyFiles));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(currentAnchor(id(kMyFiles)), first);
  EXPECT_EQ(requests().size(), 1u);

  // When the service cannot be reached the answer is absent, not an error.
  fault("/api/desktop-drive/list", 503, "{}");
  EXPECT_EQ(currentAnchor(id("Kestro/Biblioteca")), std::nullopt);
  removeSession();
  EXPECT_EQ(currentAnchor(id("Kestro/Proyectos")), std::nullopt);
}

TEST_F(FolderEnumeratorTest, ServiceFailuresReachTheObserverUnchanged) {
  fault("/api/desktop-drive/list", 500, "{}");
  auto calls = enumerate(id(kMyFiles));
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"finishEnumeratingWithError"}));
  EXPECT_TRUE(calls[0].error->is(platform::kFileProviderErrorDomain, kServerUnreachable));

  fault("/api/desktop-drive/list", 404, R"({"success":false,"error":"No existe la carpeta."})");
  calls = enumerate(id(kMyFiles));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].error->domain, platform::kCocoaErrorDomain);
  EXPECT_EQ(calls[0].error->code, 256);
  EXPECT_EQ(calls[0].error->localizedDescription, "No existe la carpeta.");
  // A failed listing records no snapshot.
  resetLog();
  EXPECT_TRUE(currentAnchor(id(kMyFiles)).has_value());
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(FolderEnumeratorTest, FailedListingInAChangeRequestKeepsTheSnapshots) {
  const auto anchor = currentAnchor(id(kMyFiles)).value();
  fault("/api/desktop-drive/list", 503, "{}");
  auto calls = changes(id(kMyFiles), anchor);
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"finishEnumeratingWithError"}));
  EXPECT_EQ(calls[0].error->code, kServerUnreachable);
  EXPECT_EQ(currentAnchor(id(kMyFiles)), anchor);
}

TEST_F(FolderEnumeratorTest, SessionRemovedBetweenCalls) {
  ASSERT_EQ(enumerate(id(kMyFiles)).size(), 2u);
  const auto anchor = currentAnchor(id(kMyFiles)).value();
  removeSession();
  auto calls = enumerate(id(kMyFiles));
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"finishEnumeratingWithError"}));
  EXPECT_TRUE(calls[0].error->is(platform::kFileProviderErrorDomain, kNotAuthenticated));
  calls = changes(id(kMyFiles), anchor);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].error->code, kNotAuthenticated);

  // A new session applies to the very next request.
  installSession();
  EXPECT_EQ(enumerate(id(kMyFiles)).size(), 2u);
}

TEST_F(FolderEnumeratorTest, UnreadableSnapshotFileFailsTheRequestAndIsKept) {
  ASSERT_EQ(enumerate(id(kMyFiles)).size(), 2u);
  const std::string file = drive_core::DriveSupportFolder::directory(false).value() + "/EnumerationSnapshots/" +
                           drive_core::DriveEnumerationSnapshotStore::snapshotFileName(domain_.identifier);
  ASSERT_TRUE(std::filesystem::exists(file)) << "the plug-in writes where the host tool looks";
  std::ofstream(file, std::ios::trunc) << "not json";
  const auto calls = enumerate(id(kMyFiles));
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"finishEnumeratingWithError"}));
  EXPECT_EQ(calls[0].error->domain, platform::kCocoaErrorDomain);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not json");
  EXPECT_EQ(currentAnchor(id(kMyFiles)), std::nullopt);
}

}  // namespace
}  // namespace extension_test
