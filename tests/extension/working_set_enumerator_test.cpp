// The working-set enumerator through the real plug-in against the real service.
#include "extension_harness.h"

namespace extension_test {
namespace {

using platform::fileprovider_error::kServerUnreachable;
using platform::fileprovider_error::kSyncAnchorExpired;

const platform::ItemIdentifier kWorkingSet = platform::ItemIdentifier::workingSet();
const platform::ItemIdentifier kRoot = platform::ItemIdentifier::rootContainer();

class WorkingSetTest : public ExtensionTest {
 protected:
  void SetUp() override {
    writeFile("Kestro/Mis archivos/a.txt", "a");
    writeFile("Kestro/Mis archivos/sub/inner.txt", "i");
    writeFile("Kestro/Biblioteca/lib.pdf", "l");
  }

  std::vector<std::string> listedPaths() {
    std::vector<std::string> paths;
    for (const auto& r : requests())
      if (r.path == "/api/desktop-drive/list") paths.push_back(r.body);
    return paths;
  }

  // Tracks folders by enumerating them, then clears the log.
  void track(std::initializer_list<const char*> paths) {
    for (const char* path : paths) ASSERT_EQ(enumerate(id(path)).back().name, "finishEnumeratingUpToPage") << path;
    resetLog();
  }

  static std::vector<std::string> identifiersOf(const std::vector<ItemSnapshot>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.identifier);
    return out;
  }
};

TEST_F(WorkingSetTest, NothingTrackedGivesAnEmptySetAndRecordsIt) {
  const auto calls = enumerate(kWorkingSet);
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage"}));
  EXPECT_TRUE(calls[0].items.empty());
  EXPECT_TRUE(requests().empty());
  // The empty working-set snapshot answers the current-anchor request.
  const auto anchor = currentAnchor(kWorkingSet);
  ASSERT_TRUE(anchor.has_value());
  const auto next = changes(kWorkingSet, *anchor);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_TRUE(next[0].items.empty());
  EXPECT_TRUE(next[1].identifiers.empty());
}

TEST_F(WorkingSetTest, WithoutTheTopLevelNothingIsReachable) {
  track({"Kestro", "Kestro/Mis archivos"});
  const auto calls = enumerate(kWorkingSet);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].items.empty());
  EXPECT_TRUE(listedPaths().empty());
}

TEST_F(WorkingSetTest, AFolderIsListedOnlyThroughListedParents) {
  // The top level and Kestro/Mis archivos are tracked, Kestro is not: only the
  // top level is listed, although it lists Kestro as a directory.
  track({"", "Kestro/Mis archivos"});
  auto calls = enumerate(kWorkingSet);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(identifiersOf(calls[0].items), (std::vector<std::string>{id("Kestro").rawValue}));
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{R"({"path":""})"}));

  // With Kestro tracked too, parents are listed before children, and the
  // union comes in ascending identifier order.
  track({"Kestro"});
  calls = enumerate(kWorkingSet);
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> expected{id("Kestro").rawValue,
                                    id("Kestro/Biblioteca").rawValue,
                                    id("Kestro/Clientes").rawValue,
                                    id("Kestro/Mis archivos").rawValue,
                                    id("Kestro/Proyectos").rawValue,
                                    id("Kestro/Mis archivos/a.txt").rawValue,
                                    id("Kestro/Mis archivos/sub").rawValue};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(identifiersOf(calls[0].items), expected);
  EXPECT_EQ(listedPaths(),
            (std::vector<std::string>{R"({"path":""})", R"({"path":"Kestro"})", R"({"path":"Kestro/Mis archivos"})"}));
  // The root item itself is never part of the working set.
  for (const auto& item : calls[0].items) EXPECT_NE(item.identifier, kRoot.rawValue);
}

TEST_F(WorkingSetTest, AFolderGoneFromItsParentIsNotRequestedAndItsChildrenAreDeleted) {
  track({"", "Kestro", "Kestro/Mis archivos", "Kestro/Mis archivos/sub"});
  const auto anchor = currentAnchor(kWorkingSet).value();
  resetLog();

  removeAll("Kestro/Mis archivos/sub");
  const auto calls = changes(kWorkingSet, anchor);
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"didUpdateItems", "didDeleteItemsWithIdentifiers",
                                                        "finishEnumeratingChangesUpToSyncAnchor"}));
  EXPECT_EQ(calls[1].identifiers, (std::vector<std::string>{id("Kestro/Mis archivos/sub").rawValue,
                                                            id("Kestro/Mis archivos/sub/inner.txt").rawValue}));
  EXPECT_EQ(listedPaths(),
            (std::vector<std::string>{R"({"path":""})", R"({"path":"Kestro"})", R"({"path":"Kestro/Mis archivos"})"}));

  // Reported once: the next change set has no deletion.
  const auto after = changes(kWorkingSet, calls[2].anchor.value());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after[1].identifiers.empty());
  EXPECT_EQ(after[0].items.size(), calls[0].items.size());
}

TEST_F(WorkingSetTest, OnlyTheExactDirectoryTypeMakesAFolderReachable) {
  track({"", "Kestro"});
  // The top level now lists "Kestro" with another letter case of its type.
  fault("/api/desktop-drive/list", 200,
        R"({"success":true,"result":[{"path":"Kestro","name":"Kestro","type":"Directory",)"
        R"("mediaType":"httpd/unix-directory"}]})");
  const auto calls = enumerate(kWorkingSet);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].items.size(), 1u);
  EXPECT_EQ(calls[0].items[0].capabilities, 43u) << "a type other than \"directory\" is a file";
  EXPECT_EQ(listedPaths(), (std::vector<std::string>{R"({"path":""})"}));
}

TEST_F(WorkingSetTest, CurrentAnchorIsSeededWithoutTheService) {
  track({"", "Kestro"});
  removeSession();
  const auto first = currentAnchor(kWorkingSet);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(currentAnchor(kWorkingSet), first);
  EXPECT_TRUE(requests().empty());

  // The seed is the union of the newest folder snapshots: from it, with the
  // session back and nothing changed, nothing is deleted.
  installSession();
  const auto calls = changes(kWorkingSet, *first);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].identifiers.empty());
  EXPECT_EQ(calls[0].items.size(), 5u);
}

TEST_F(WorkingSetTest, AFolderAnchorResolvesToTheCurrentUnion) {
  track({"", "Kestro"});
  const auto folderAnchor = currentAnchor(id("Kestro")).value();
  const auto calls = changes(kWorkingSet, folderAnchor);
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"didUpdateItems", "didDeleteItemsWithIdentifiers",
                                                        "finishEnumeratingChangesUpToSyncAnchor"}));
  EXPECT_TRUE(calls[1].identifiers.empty());
}

TEST_F(WorkingSetTest, ExpiredAnchorAndFailingListings) {
  auto calls = changes(kWorkingSet, "00000000-0000-0000-0000-000000000000");
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"finishEnumeratingWithError"}));
  EXPECT_TRUE(calls[0].error->is(platform::kFileProviderErrorDomain, kSyncAnchorExpired));

  // A failing listing of any reachable folder fails the whole request, and no
  // partial working set is recorded.
  track({"", "Kestro"});
  const auto anchor = currentAnchor(kWorkingSet).value();
  fault("/api/desktop-drive/list", 200,
        R"({"success":true,"result":[{"path":"Kestro","name":"Kestro",)"
        R"("type":"directory","mediaType":"httpd/unix-directory"}]})");
  fault("/api/desktop-drive/list", 503, "{}");
  calls = enumerate(kWorkingSet);
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"finishEnumeratingWithError"}));
  EXPECT_EQ(calls[0].error->code, kServerUnreachable);
  EXPECT_EQ(currentAnchor(kWorkingSet), anchor);

  fault("/api/desktop-drive/list", 503, "{}");
  calls = changes(kWorkingSet, anchor);
  ASSERT_EQ(callNames(calls), (std::vector<std::string>{"finishEnumeratingWithError"}));
  EXPECT_EQ(currentAnchor(kWorkingSet), anchor);
}

}  // namespace
}  // namespace extension_test
