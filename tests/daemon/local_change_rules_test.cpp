// The rules of local against remote change, and the item store that follows
// them, under generated sequences of events: programs opening, writing and
// closing files, uploads confirmed, and the service changing, deleting and
// re-listing the same files. A model of both sides says what must hold after
// every step:
//   - an item changed here (being written, or with bytes not yet confirmed)
//     is never dropped and never takes a version it did not start from;
//   - a change of the service that met a local change is looked at again
//     (its folder is listed whole at the next refresh);
//   - once nothing is changed here, a whole listing leaves the store equal to
//     the service.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "item_store.h"
#include "local_change_rules.h"
#include "temp_home.h"

namespace fpd {
namespace {

TEST(LocalChangeRules, TheTableOfRemoteChanges) {
  struct Case {
    LocalState local;
    RemoteChange remote;
    RemoteAction action;
  };
  const Case cases[] = {
      {LocalState::kClean, RemoteChange::kUnchanged, RemoteAction::kApply},
      {LocalState::kClean, RemoteChange::kChanged, RemoteAction::kApply},
      {LocalState::kClean, RemoteChange::kDeleted, RemoteAction::kApply},
      {LocalState::kClean, RemoteChange::kTreeDeleted, RemoteAction::kApply},
      {LocalState::kBeingWritten, RemoteChange::kUnchanged, RemoteAction::kKeepLocal},
      {LocalState::kBeingWritten, RemoteChange::kChanged, RemoteAction::kKeepLocalAndLookAgain},
      {LocalState::kBeingWritten, RemoteChange::kDeleted, RemoteAction::kKeepLocalAndLookAgain},
      {LocalState::kBeingWritten, RemoteChange::kTreeDeleted, RemoteAction::kStrand},
      {LocalState::kUnsent, RemoteChange::kUnchanged, RemoteAction::kKeepLocal},
      {LocalState::kUnsent, RemoteChange::kChanged, RemoteAction::kKeepLocalAndLookAgain},
      {LocalState::kUnsent, RemoteChange::kDeleted, RemoteAction::kKeepLocalAndLookAgain},
      {LocalState::kUnsent, RemoteChange::kTreeDeleted, RemoteAction::kStrand},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settleRemoteChange(c.local, c.remote), c.action)
        << static_cast<int>(c.local) << " / " << static_cast<int>(c.remote);
  }
  EXPECT_EQ(settleConflict(true, true), ConflictAction::kWaitForWriter);
  EXPECT_EQ(settleConflict(true, false), ConflictAction::kWaitForWriter);
  EXPECT_EQ(settleConflict(false, true), ConflictAction::kKeepBoth);
  EXPECT_EQ(settleConflict(false, false), ConflictAction::kSendAsNew);
}

// One step of a generated history, on one of the files "a" and "b".
enum Kind {
  kOpen,           // a program opens it for writing
  kClose,          // ... and closes it
  kEdit,           // bytes recorded here (a close after writing)
  kUploaded,       // the service confirmed the latest local bytes
  kServiceEdit,    // another computer saves a new version
  kServiceDelete,  // another computer deletes it
  kServiceCreate,  // another computer makes it (again)
  kWholeListing,   // the folder is listed whole
  kKinds
};

const char* const kNames[] = {"a", "b"};

// The two sides as the test sees them.
struct Model {
  std::map<std::string, std::string> service;  // name -> version
  struct Local {
    int writers = 0;
    bool unsent = false;
    std::string base;  // the version the local change started from
  };
  std::map<std::string, Local> local;
  int counter = 0;
  bool changed(const std::string& name) {
    const auto& l = local[name];
    return l.writers > 0 || l.unsent;
  }
};

ReportedItem reported(const std::string& name, const std::string& version) {
  ReportedItem item;
  item.identifier = "root/" + name;
  item.parentIdentifier = "root";
  item.name = name;
  item.size = static_cast<std::int64_t>(version.size());
  item.capabilities = 1 | 2 | 8 | 32;
  item.contentVersion = version;
  item.metadataVersion = "m" + version;
  return item;
}

std::vector<ReportedItem> listing(const Model& model) {
  std::vector<ReportedItem> items;
  for (const auto& [name, version] : model.service) items.push_back(reported(name, version));
  return items;
}

RC_GTEST_PROP(LocalChangeRules, NoEditIsDroppedAndTheStoreConvergesOnceNothingIsChangedHere, ()) {
  // Histories of up to 40 steps: long enough for every pair of events to
  // meet in either order, short enough for a hundred of them a run. (Each
  // step is drawn at full size: a range shrinks with the size it is given.)
  const auto step = rc::gen::resize(
      rc::kNominalSize, rc::gen::pair(rc::gen::inRange(0, static_cast<int>(kKinds)), rc::gen::inRange(0, 2)));
  const auto rawSteps = *rc::gen::resize(40, rc::gen::container<std::vector<std::pair<int, int>>>(step));
  TempHome home;
  auto opened = ItemStore::open(home.path() + "/items.sqlite", "root");
  RC_ASSERT(static_cast<bool>(opened));
  ItemStore& store = **opened;
  Model model;
  model.service = {{"a", "v0"}, {"b", "v0"}};
  RC_ASSERT(static_cast<bool>(store.replaceListing(kRootInode, listing(model), "anchor", 1)));

  for (const auto& [rawKind, rawItem] : rawSteps) {
    const Kind kind = static_cast<Kind>(((rawKind % kKinds) + kKinds) % kKinds);
    const std::string name = kNames[((rawItem % 2) + 2) % 2];
    auto row = store.child(kRootInode, name);
    auto& local = model.local[name];
    const std::string next = "v" + std::to_string(++model.counter);
    bool remoteMetLocal = false;
    switch (kind) {
      case kOpen:
        if (!row) break;
        if (!model.changed(name)) local.base = row->item.contentVersion;
        store.beginWriting(row->inode);
        ++local.writers;
        break;
      case kClose:
        if (!row || local.writers == 0) break;
        store.endWriting(row->inode);
        --local.writers;
        break;
      case kEdit:
        if (!row) break;
        if (!model.changed(name)) local.base = row->item.contentVersion;
        RC_ASSERT(static_cast<bool>(store.edit([&](ItemStore::Edit& edit) -> platform::Status {
          KESTRO_CHECK(edit.setContents(row->inode, "staged-" + next, 5, 1));
          return edit.journalChange(row->inode, kContentsField, 0);
        })));
        local.unsent = true;
        break;
      case kUploaded: {
        // Only an upload the service takes: from its current version, with
        // no program writing (the mount holds uploads back meanwhile).
        if (!row || !local.unsent || local.writers > 0) break;
        if (!model.service.contains(name) || model.service[name] != local.base) break;
        std::optional<Operation> op;
        for (const auto& each : store.operations())
          if (each.inode == row->inode) op = each;
        RC_ASSERT(op.has_value());
        RC_ASSERT(static_cast<bool>(store.claimOperation(op->id, row->staged)));
        model.service[name] = next;
        const ReportedItem answer = reported(name, next);
        RC_ASSERT(static_cast<bool>(store.confirmOperation(
            op->id, &answer, [](const std::string&, const std::string&, const std::string& c) { return c; })));
        local.unsent = false;
        local.base = next;
        break;
      }
      case kServiceEdit:
      case kServiceCreate: {
        if ((kind == kServiceEdit) != model.service.contains(name)) break;
        model.service[name] = next;
        ItemStore::ChangeBatch batch;
        batch.updates.push_back(reported(name, next));
        remoteMetLocal = row && model.changed(name);
        RC_ASSERT(static_cast<bool>(store.applyChanges({batch}, {kRootInode, "", "anchor-" + next, 2})));
        break;
      }
      case kServiceDelete: {
        if (!model.service.contains(name)) break;
        model.service.erase(name);
        ItemStore::ChangeBatch batch;
        batch.deletions.push_back("root/" + name);
        remoteMetLocal = row && model.changed(name);
        RC_ASSERT(static_cast<bool>(store.applyChanges({batch}, {kRootInode, "", "anchor-" + next, 2})));
        break;
      }
      case kWholeListing:
        RC_ASSERT(static_cast<bool>(store.replaceListing(kRootInode, listing(model), "anchor-" + next, 3)));
        break;
      case kKinds:
        break;
    }

    // What was changed here is still here, from the version it started from.
    for (const char* each : kNames) {
      if (!model.changed(each)) continue;
      const auto now = store.child(kRootInode, each);
      RC_ASSERT(now.has_value());
      RC_ASSERT(now->item.contentVersion == model.local[each].base);
      if (model.local[each].unsent) RC_ASSERT(!now->staged.empty());
    }
    // A change of the service that met a local one is looked at again.
    if (remoteMetLocal) RC_ASSERT(store.folder(kRootInode).anchor.empty());
    // Nothing changed here: a whole listing brings the store to the service.
    if (kind == kWholeListing && !model.changed("a") && !model.changed("b")) {
      for (const char* each : kNames) {
        const auto now = store.child(kRootInode, each);
        RC_ASSERT(now.has_value() == model.service.contains(each));
        if (now) RC_ASSERT(now->item.contentVersion == model.service[each]);
      }
    }
  }
}

}  // namespace
}  // namespace fpd
