#include "item_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "shown_attributes.h"
#include "sqlite_database.h"
#include "temp_home.h"

namespace fpd {
namespace {

ReportedItem file(const std::string& parent, const std::string& name, const std::string& version = "v1") {
  ReportedItem item;
  item.identifier = parent + "/" + name;
  item.parentIdentifier = parent;
  item.name = name;
  item.size = 10;
  item.capabilities = 1;
  item.contentVersion = version;
  item.metadataVersion = "m-" + version;
  return item;
}

class ItemStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<ItemStore> open() {
    auto store = ItemStore::open(home_.path() + "/items.sqlite", "root");
    EXPECT_TRUE(store) << store.error().description();
    return std::move(*store);
  }
  TempHome home_;
};

TEST_F(ItemStoreTest, InodesStayWithTheirIdentifiersAcrossListingsAndRestarts) {
  auto store = open();
  ASSERT_TRUE(store->replaceListing(kRootInode, {file("root", "a"), file("root", "b")}, "anchor1", 100));
  const auto a = store->child(kRootInode, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(store->folder(kRootInode).anchor, "anchor1");

  // b goes, c comes, a gets new contents.
  auto changes = store->replaceListing(kRootInode, {file("root", "a", "v2"), file("root", "c")}, "anchor2", 200);
  ASSERT_TRUE(changes);
  EXPECT_EQ(store->child(kRootInode, "a")->inode, a->inode);
  EXPECT_FALSE(store->child(kRootInode, "b"));
  EXPECT_EQ(changes->removed.size(), 1u);
  EXPECT_EQ(changes->contents, std::vector<std::uint64_t>{a->inode});

  store.reset();
  store = open();
  EXPECT_EQ(store->child(kRootInode, "a")->inode, a->inode);
  EXPECT_EQ(store->child(kRootInode, "a")->item.contentVersion, "v2");
  EXPECT_TRUE(store->folder(kRootInode).listed);
}

// A database written before local attributes were kept opens, and from
// then on keeps them: a time over the contents it was set on (stale once a
// new version comes from elsewhere) and permission bits.
TEST_F(ItemStoreTest, ADatabaseOfTheVersionBeforeOpensAndKeepsLocalAttributes) {
  {
    auto store = open();
    ASSERT_TRUE(store->replaceListing(kRootInode, {file("root", "a")}, "x", 1));
  }
  {
    auto db = SqliteDatabase::open(home_.path() + "/items.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute("DROP TABLE local_attributes; PRAGMA user_version = 2;"));
  }
  auto store = open();
  auto a = store->child(kRootInode, "a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->local.modifiedNs);
  EXPECT_FALSE(a->local.mode);
  constexpr std::int64_t kSet = 1'600'000'000'123'456'789;
  ASSERT_TRUE(store->setLocalModified(a->inode, kSet));
  ASSERT_TRUE(store->setLocalMode(a->inode, 0755));
  store.reset();
  store = open();
  a = store->child(kRootInode, "a");
  EXPECT_EQ(a->local.modifiedNs, kSet);
  EXPECT_EQ(a->local.modifiedBase, "v1");
  EXPECT_EQ(a->local.mode, 0755u);
  EXPECT_EQ(shownModifiedNs(*a), kSet);
  EXPECT_EQ(shownPermissions(*a) & 0100, 0100u);

  // A new version made elsewhere shows the service's time again; the bits stay.
  auto changed = file("root", "a", "v2");
  changed.modified = 1'700'000'000;
  ASSERT_TRUE(store->replaceListing(kRootInode, {changed}, "y", 2));
  a = store->child(kRootInode, "a");
  EXPECT_EQ(shownModifiedNs(*a), std::int64_t{1'700'000'000} * 1'000'000'000);
  EXPECT_EQ(a->local.mode, 0755u);
}

TEST_F(ItemStoreTest, ARenameReKeysTheInode) {
  auto store = open();
  ASSERT_TRUE(store->replaceListing(kRootInode, {file("root", "a")}, "x", 1));
  const auto inode = store->child(kRootInode, "a")->inode;
  ASSERT_TRUE(store->rekey("root/a", "root/z", kRootInode, "z"));
  EXPECT_EQ(store->byIdentifier("root/z")->inode, inode);
  EXPECT_FALSE(store->byIdentifier("root/a"));
}

TEST_F(ItemStoreTest, ForgettingAFolderForgetsEverythingBelowIt) {
  auto store = open();
  ReportedItem folder = file("root", "dir");
  folder.isDirectory = true;
  ASSERT_TRUE(store->replaceListing(kRootInode, {folder}, "x", 1));
  const auto dir = store->child(kRootInode, "dir")->inode;
  ASSERT_TRUE(store->replaceListing(dir, {file("root/dir", "f")}, "y", 1));
  ASSERT_TRUE(store->setCachedContent({store->child(dir, "f")->inode, "v1", "cached-f", 10, 5}));
  const auto changes = store->forget(dir);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->removed.size(), 2u);
  EXPECT_EQ(changes->droppedFiles, std::vector<std::string>{"cached-f"});
  EXPECT_FALSE(store->item(dir));
  EXPECT_EQ(store->cachedBytes(), 0u);
}

TEST_F(ItemStoreTest, ChangesOfUnlistedFoldersAreSkippedAndANameGoesToTheNewestItem) {
  auto store = open();
  ASSERT_TRUE(store->replaceListing(kRootInode, {file("root", "a")}, "x", 1));
  ItemStore::ChangeBatch batch;
  batch.updates.push_back(file("elsewhere", "q"));
  ReportedItem renamed = file("root", "a");
  renamed.identifier = "root/other-a";
  batch.updates.push_back(renamed);
  const auto changes = store->applyChanges({batch});
  ASSERT_TRUE(changes);
  EXPECT_FALSE(store->byIdentifier("elsewhere/q"));
  EXPECT_EQ(store->child(kRootInode, "a")->item.identifier, "root/other-a");
  EXPECT_FALSE(store->byIdentifier("root/a"));
}

// A change enumeration the store cannot take leaves the anchor where it was:
// the same changes are asked for again, and a deletion among them is not
// missed for good.
TEST_F(ItemStoreTest, ChangesAndTheirAnchorGoTogetherOrNotAtAll) {
  auto store = open();
  ASSERT_TRUE(store->replaceListing(kRootInode, {file("root", "a"), file("root", "b")}, "anchor1", 1));
  {
    // A second connection plants a failure for one update of the batch.
    auto db = SqliteDatabase::open(home_.path() + "/items.sqlite");
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->execute("CREATE TRIGGER refuse BEFORE UPDATE ON items WHEN NEW.content_version = 'boom' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  ItemStore::ChangeBatch batch;
  batch.deletions.push_back("root/b");
  batch.updates.push_back(file("root", "a", "boom"));
  EXPECT_FALSE(store->applyChanges({batch}, {kRootInode, "", "anchor2", 2}));
  EXPECT_EQ(store->folder(kRootInode).anchor, "anchor1");
  EXPECT_TRUE(store->child(kRootInode, "b"));

  // Taken whole, the changes and the anchor land together.
  batch.updates = {file("root", "a", "v2")};
  ASSERT_TRUE(store->applyChanges({batch}, {kRootInode, "", "anchor2", 2}));
  EXPECT_EQ(store->folder(kRootInode).anchor, "anchor2");
  EXPECT_FALSE(store->child(kRootInode, "b"));
  EXPECT_EQ(store->child(kRootInode, "a")->item.contentVersion, "v2");
  // The working set's anchor goes to its meta key the same way.
  ASSERT_TRUE(store->applyChanges({}, {0, "workingSetAnchor", "ws2", 0}));
  EXPECT_EQ(store->meta("workingSetAnchor"), "ws2");
}

TEST_F(ItemStoreTest, CachedContentsComeLeastRecentlyUsedFirst) {
  auto store = open();
  ASSERT_TRUE(store->replaceListing(kRootInode, {file("root", "a"), file("root", "b")}, "x", 1));
  const auto a = store->child(kRootInode, "a")->inode;
  const auto b = store->child(kRootInode, "b")->inode;
  ASSERT_TRUE(store->setCachedContent({a, "v1", "fa", 5, 10}));
  ASSERT_TRUE(store->setCachedContent({b, "v1", "fb", 7, 20}));
  ASSERT_TRUE(store->touchContent(a, 30));
  const auto byAge = store->contentsByAge();
  ASSERT_EQ(byAge.size(), 2u);
  EXPECT_EQ(byAge[0].inode, b);
  EXPECT_EQ(store->cachedBytes(), 12u);
}

TEST_F(ItemStoreTest, AHundredThousandEntryListingInOneTransaction) {
  auto store = open();
  std::vector<ReportedItem> items;
  for (int i = 0; i < 100000; ++i) items.push_back(file("root", "f" + std::to_string(i)));
  ASSERT_TRUE(store->replaceListing(kRootInode, items, "x", 1));
  std::size_t count = 0;
  store->forEachChild(kRootInode, [&](const ItemRecord&) { ++count; });
  EXPECT_EQ(count, 100000u);
  // Listed again unchanged: nothing for the kernel.
  const auto changes = store->replaceListing(kRootInode, items, "y", 2);
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes->empty());
}

// The upload queue reads an entry, then claims it: whatever a local change did
// to the entry in between must make the claim fail, and once claimed, later
// changes journal entries of their own.
TEST_F(ItemStoreTest, AnEntryIsClaimedOnlyAsItWasRead) {
  auto store = open();
  ASSERT_TRUE(store->replaceListing(kRootInode, {file("root", "a"), file("root", "b")}, "x", 1));
  const auto a = store->child(kRootInode, "a")->inode;
  const auto b = store->child(kRootInode, "b")->inode;
  auto stage = [&](std::uint64_t inode, const std::string& staged) {
    return store->edit([&](ItemStore::Edit& edit) -> platform::Status {
      KESTRO_CHECK(edit.setContents(inode, staged, 5, 2));
      return edit.journalChange(inode, kContentsField, 0);
    });
  };
  ASSERT_TRUE(stage(a, "s1"));
  const Operation read = store->operations().at(0);

  // New bytes folded into the entry: the bytes read are no longer the item's.
  ASSERT_TRUE(stage(a, "s2"));
  EXPECT_FALSE(store->claimOperation(read.id, std::string("s1")));
  ASSERT_EQ(store->operations().size(), 1u);
  EXPECT_EQ(store->operations()[0].state, OperationState::kQueued);

  // Claimed with the bytes there now: the item comes as it is, and the next
  // change is an entry of its own.
  const auto claimed = store->claimOperation(read.id, std::string("s2"));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->staged, "s2");
  EXPECT_FALSE(store->claimOperation(read.id, std::string("s2"))) << "claimed twice";
  ASSERT_TRUE(stage(a, "s3"));
  const auto operations = store->operations();
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(operations[0].state, OperationState::kSending);
  EXPECT_EQ(operations[0].stagedFile, "s2");
  EXPECT_EQ(operations[1].state, OperationState::kQueued);

  // An entry dropped meanwhile (its item renamed over by another) is gone.
  ASSERT_TRUE(stage(b, "t1"));
  const Operation ofB = store->operations().back();
  ASSERT_TRUE(store->edit([&](ItemStore::Edit& edit) { return edit.journalDelete(b, 0); }));
  EXPECT_FALSE(store->claimOperation(ofB.id, std::string("t1")));
}

TEST_F(ItemStoreTest, AMoveOverAReplacedItemGoesAfterItsDelete) {
  // a.txt has unsent bytes; then b.txt is moved away and a.txt renamed over
  // the name b.txt took. The service frees that name only with the delete,
  // so a.txt's entry, folded with its move, must come after it.
  auto store = open();
  ASSERT_TRUE(store->replaceListing(kRootInode, {file("root", "a.txt"), file("root", "d.md")}, "x", 1));
  const auto a = store->child(kRootInode, "a.txt")->inode;
  const auto d = store->child(kRootInode, "d.md")->inode;
  ASSERT_TRUE(store->edit([&](ItemStore::Edit& edit) -> platform::Status {
    KESTRO_CHECK(edit.setContents(a, "s1", 5, 2));
    return edit.journalChange(a, kContentsField, 0);
  }));
  ASSERT_TRUE(store->edit([&](ItemStore::Edit& edit) -> platform::Status {
    KESTRO_CHECK(edit.journalDelete(d, 0));
    KESTRO_CHECK(edit.removeItem(d));
    KESTRO_CHECK(edit.move(a, kRootInode, "d.md"));
    return edit.journalChange(a, kLocationField, 0);
  }));
  const auto operations = store->operations();
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(operations[0].kind, OperationKind::kDelete);
  EXPECT_EQ(operations[0].identifier, "root/d.md");
  EXPECT_EQ(operations[1].inode, a);
  EXPECT_EQ(operations[1].fields, kContentsField | kLocationField);
  EXPECT_EQ(operations[1].stagedFile, "");
  EXPECT_EQ(operations[1].name, "d.md");
}

}  // namespace
}  // namespace fpd
