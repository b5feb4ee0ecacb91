/*
 * Keeps a drive's tree of items, their cached contents and the journal of unsent local changes in
 * one SQLite database, and merges what the service reports into it. A report comes in through
 * replaceListing (one whole folder) or applyChanges (single updates and deletions); either runs as
 * one transaction, weighs a report against local work through settle and writtenSince, and writes
 * with upsert and removeTree. Both return a StoreChanges naming what differs, so that the caller
 * can act on it after the commit. The entry points lock mutex_, while helpers such as readOne,
 * settle, upsert and removeTree take no lock and count on it being held. since_ and lookAgain_
 * belong to the transaction under way.
 */
#include "item_store.h"

#include <unordered_map>

#include "conflict_copy_name.h"
#include "daemon_log.h"
#include "item_store_sql.h"
#include "sqlite_database.h"

namespace fpd {

namespace {

// Run at each open, before the version is known, so its statements must do nothing when the tables
// exist. A new database passes through the later scripts as well: a column they add must not be
// listed here too, or their ALTER TABLE would fail. The unique index on parent and name means that
// a name has to be freed before another item can take it. AUTOINCREMENT keeps a deleted item's
// inode from being given to a later one.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items (
  inode INTEGER PRIMARY KEY AUTOINCREMENT,
  identifier TEXT NOT NULL UNIQUE,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  is_directory INTEGER NOT NULL,
  size INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  capabilities INTEGER NOT NULL,
  content_version BLOB NOT NULL,
  metadata_version BLOB NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS items_by_name ON items(parent, name);
CREATE TABLE IF NOT EXISTS folders (
  inode INTEGER PRIMARY KEY,
  listed INTEGER NOT NULL DEFAULT 0,
  anchor BLOB NOT NULL DEFAULT '',
  listed_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS contents (
  inode INTEGER PRIMARY KEY,
  version BLOB NOT NULL,
  file TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  last_used INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS contents_by_age ON contents(last_used);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS stranded (staged TEXT PRIMARY KEY, drive_path TEXT NOT NULL);
)sql";

// Version 2 adds local changes: each item's staged contents and the journal
// of changes not yet confirmed by the service (the table of version 1 was
// never written, so it is replaced).
constexpr const char* kSchemaVersion2 = R"sql(
BEGIN;
ALTER TABLE items ADD COLUMN staged TEXT NOT NULL DEFAULT '';
DROP TABLE IF EXISTS operations;
CREATE TABLE operations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  inode INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  fields INTEGER NOT NULL DEFAULT 0,
  is_directory INTEGER NOT NULL DEFAULT 0,
  identifier TEXT NOT NULL DEFAULT '',
  base_version BLOB NOT NULL DEFAULT '',
  staged_file TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  state INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_try INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX operations_by_inode ON operations(inode, id);
PRAGMA user_version = 2;
COMMIT;
)sql";

// Version 3 adds what this computer keeps of an item beyond the service's
// attributes (see LocalAttributes).
constexpr const char* kSchemaVersion3 = R"sql(
BEGIN;
CREATE TABLE IF NOT EXISTS local_attributes (
  inode INTEGER PRIMARY KEY,
  modified_ns INTEGER,
  modified_base BLOB NOT NULL DEFAULT '',
  mode INTEGER
);
PRAGMA user_version = 3;
COMMIT;
)sql";

}  // namespace

// Reads by position: a SELECT handed to this must yield these fifteen columns in this order. A
// null in the last three leaves the local attribute at its default, so that an absent value is not
// mistaken for 0, which could be a real time or mode.
ItemRecord readItemRecord(const Query& q) {
  ItemRecord r;
  r.inode = static_cast<std::uint64_t>(q.integer(0));
  r.parent = static_cast<std::uint64_t>(q.integer(1));
  r.pinned = q.integer(2) != 0;
  r.item.identifier = q.text(3);
  r.item.name = q.text(4);
  r.item.isDirectory = q.integer(5) != 0;
  r.item.size = q.integer(6);
  r.item.modified = q.integer(7);
  r.item.capabilities = static_cast<std::uint64_t>(q.integer(8));
  r.item.contentVersion = q.text(9);
  r.item.metadataVersion = q.text(10);
  r.staged = q.text(11);
  if (!q.isNull(12)) r.local.modifiedNs = q.integer(12);
  if (!q.isNull(13)) r.local.modifiedBase = q.text(13);
  if (!q.isNull(14)) r.local.mode = static_cast<std::uint32_t>(q.integer(14));
  return r;
}

namespace {

ItemRecord readRecord(const Query& q) { return readItemRecord(q); }

// Says nothing of name, parent or content version; upsert compares those itself, because a
// difference there has further consequences than rewriting the row.
bool sameAttributes(const ReportedItem& a, const ReportedItem& b) {
  return a.isDirectory == b.isDirectory && a.size == b.size && a.modified == b.modified &&
         a.capabilities == b.capabilities && a.metadataVersion == b.metadataVersion;
}

}  // namespace

ItemStore::ItemStore(std::unique_ptr<SqliteDatabase> db) : db_(std::move(db)) {}
ItemStore::~ItemStore() = default;

// Creates or upgrades the database, then makes sure of the root. A new file has user_version 0 and
// runs both upgrade scripts; one at version 2 runs the second alone, and one at 3 runs neither.
platform::Result<std::unique_ptr<ItemStore>> ItemStore::open(const std::string& path,
                                                             const std::string& rootIdentifier) {
  auto db = KESTRO_TRY(SqliteDatabase::open(path));
  KESTRO_CHECK(db->execute(kSchema));
  std::int64_t version = 0;
  {
    // The block ends the query before the scripts run, since a read still open can keep SQLite
    // from dropping a table.
    auto q = db->query("PRAGMA user_version");
    if (q.step()) version = q.integer(0);
  }
  // The scripts set user_version inside their own transaction. An upgrade cut short therefore
  // leaves the old number behind and is run again from its start at the next open.
  if (version < 2) KESTRO_CHECK(db->execute(kSchemaVersion2));
  if (version < 3) KESTRO_CHECK(db->execute(kSchemaVersion3));
  // The root is inode 1 with parent 0 and an empty name; parent 0 belongs to no item, so walks up
  // the tree end there. On later opens the row exists and is left as it is, including the
  // identifier it was first given.
  KESTRO_CHECK(db->query("INSERT OR IGNORE INTO items (inode, identifier, parent, name, is_directory, size, modified, "
                         "capabilities, content_version, metadata_version) VALUES (1, ?1, 0, '', 1, 0, 0, 3, '', '')")
                   .bind(1, rootIdentifier)
                   .run());
  // writeAnchor and touchFolder update an existing row and would change nothing without one. The
  // row starts with listed at 0, so applyChanges passes over the root's entries until
  // replaceListing has run for it.
  KESTRO_CHECK(db->query("INSERT OR IGNORE INTO folders (inode) VALUES (1)").run());
  return std::unique_ptr<ItemStore>(new ItemStore(std::move(db)));
}

// The number goes to ?1 and the text to ?2, whichever of them the statement uses. A number of 0
// means "not used" and stays unbound, which is how kByIdentifier is called with its text in ?2
// alone.
std::optional<ItemRecord> ItemStore::readOne(const char* sql, std::int64_t number, const std::string* text) {
  auto q = db_->query(sql);
  if (number) q.bind(1, number);
  if (text) q.bind(2, *text);
  if (!q.step()) return std::nullopt;
  return readRecord(q);
}

std::optional<ItemRecord> ItemStore::item(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  return readOne(kByInode, static_cast<std::int64_t>(inode), nullptr);
}

std::optional<ItemRecord> ItemStore::child(std::uint64_t parent, const std::string& name) {
  std::lock_guard lock(mutex_);
  return readOne(kByName, static_cast<std::int64_t>(parent), &name);
}

std::optional<ItemRecord> ItemStore::byIdentifier(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  return readOne(kByIdentifier, 0, &identifier);
}

std::vector<ItemRecord> ItemStore::children(std::uint64_t parent) {
  std::lock_guard lock(mutex_);
  std::vector<ItemRecord> out;
  auto q = db_->query(kChildren);
  q.bind(1, static_cast<std::int64_t>(parent));
  while (q.step()) out.push_back(readRecord(q));
  return out;
}

// Hands over one record at a time instead of building the list that children returns. visit runs
// with mutex_ held and the query still open, so a slow one holds up the other users of the store.
void ItemStore::forEachChild(std::uint64_t parent, const std::function<void(const ItemRecord&)>& visit) {
  std::lock_guard lock(mutex_);
  auto q = db_->query(kChildren);
  q.bind(1, static_cast<std::int64_t>(parent));
  while (q.step()) visit(readRecord(q));
}

// A folder without a row gives a default FolderState, not an error.
FolderState ItemStore::folder(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  auto q = db_->query("SELECT listed, anchor, listed_at FROM folders WHERE inode = ?1");
  q.bind(1, static_cast<std::int64_t>(inode));
  FolderState state;
  if (q.step()) {
    state.listed = q.integer(0) != 0;
    state.anchor = q.text(1);
    state.listedAt = q.integer(2);
  }
  return state;
}

platform::Status ItemStore::syncToDisk() {
  std::lock_guard lock(mutex_);
  return db_->syncToDisk();
}

// A value to pass later as since to replaceListing or applyChanges. If 7 is read here and an item
// is written afterwards, its mark is 8; 8 > 7 tells that a report asked for at 7 may predate the
// write. A mark of 7 or less does not hold the report back.
std::uint64_t ItemStore::sequence() {
  std::lock_guard lock(mutex_);
  return sequence_;
}

// Takes no lock, so the caller must hold mutex_. The counter goes up before it is stored, which
// makes the mark larger than any number sequence() gave out earlier. Provisional identifiers are
// left out, as a report from the service does not carry them.
void ItemStore::noteWritten(const std::string& identifier) {
  if (identifier.empty() || isProvisional(identifier)) return;
  // Enumerations take seconds, not thousands of writes: old marks can go.
  if (written_.size() > 100000) written_.clear();
  // Comes after the clearing above, so the newest mark survives it. The counter itself is not
  // reset, and numbers already handed out stay comparable.
  written_[identifier] = ++sequence_;
}

// Tells whether a report on this identifier must be ignored because this computer knows better.
// That is so when the item was written after since_, or when a deletion of it is still in the
// journal: the service goes on reporting such an item, and accepting that would bring it back.
// since_ must be set for the current transaction first.
bool ItemStore::writtenSince(const std::string& identifier) {
  if (const auto it = written_.find(identifier); it != written_.end() && it->second > since_) return true;
  auto q = db_->query("SELECT 1 FROM operations WHERE kind = ?1 AND identifier = ?2 LIMIT 1");
  q.bind(1, static_cast<std::int64_t>(OperationKind::kDelete)).bind(2, identifier);
  return q.step();
}

// A program writing outweighs unsent changes. Otherwise the item is unsent if it has staged
// contents, a local identifier or a journal entry; one such sign is enough, hence the LIMIT 1.
platform::Result<LocalState> ItemStore::localState(std::uint64_t inode) {
  if (writers_.contains(inode)) return LocalState::kBeingWritten;
  auto q = db_->query(
      "SELECT 1 FROM items WHERE inode = ?1 AND (staged != '' OR identifier LIKE 'local:%') "
      "UNION ALL SELECT 1 FROM operations WHERE inode = ?1 LIMIT 1");
  q.bind(1, static_cast<std::int64_t>(inode));
  if (q.step()) return LocalState::kUnsent;
  // step() returns false for a failure as well as for no row. Taking a failure for kClean would
  // let a report overwrite unsent work, so it is passed on as an error.
  if (q.failed()) return platform::fail(db_->lastError());
  return LocalState::kClean;
}

// Decides whether a reported change may be applied over what is here. An unknown item has nothing
// local to lose. When the local state wins and the report must be seen again, the parent folder is
// marked rather than the item, because listings and anchors are kept by folder. Callers go ahead
// on kApply and leave the item alone otherwise.
platform::Result<RemoteAction> ItemStore::settle(const std::optional<ItemRecord>& existing, RemoteChange change) {
  if (!existing) return RemoteAction::kApply;
  const LocalState local = KESTRO_TRY(localState(existing->inode));
  const RemoteAction action = settleRemoteChange(local, change);
  if (action == RemoteAction::kKeepLocalAndLookAgain) lookAgain(existing->parent);
  return action;
}

// Counted, since several programs may have the same item open for writing: after two begins and
// one end the count is 1 and the item still counts as being written.
void ItemStore::beginWriting(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  ++writers_[inode].count;
}

// An end without a begin is ignored. The last end also drops the removedAt note that removeTree
// may have left, so whoever needs it has to read it before.
void ItemStore::endWriting(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  if (auto it = writers_.find(inode); it != writers_.end() && --it->second.count <= 0) writers_.erase(it);
}

bool ItemStore::beingWritten(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  return writers_.contains(inode);
}

// Part of the transaction that applies the changes: if those are rolled back, the old anchor stays
// and the same changes can be asked for again. An empty anchor leaves the stored one and listed_at
// untouched. With a metaKey the anchor goes to the meta table, otherwise to the row of its folder.
platform::Status ItemStore::writeAnchor(const AnchorUpdate& anchor) {
  if (anchor.anchor.empty()) return platform::ok();
  if (!anchor.metaKey.empty()) {
    return db_->query("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)")
        .bind(1, anchor.metaKey)
        .bind(2, anchor.anchor)
        .run();
  }
  return db_->query("UPDATE folders SET anchor = ?2, listed_at = ?3 WHERE inode = ?1")
      .bind(1, static_cast<std::int64_t>(anchor.folder))
      .bind(2, anchor.anchor)
      .bind(3, anchor.now)
      .run();
}

// Has to run after the transaction has stored its new anchors. The other way round, a new anchor
// would replace the emptied one and the report that was held back would not be listed again.
platform::Status ItemStore::clearLookAgainAnchors() {
  for (const std::uint64_t folder : lookAgain_) {
    KESTRO_CHECK(
        db_->query("UPDATE folders SET anchor = '' WHERE inode = ?1").bind(1, static_cast<std::int64_t>(folder)).run());
  }
  lookAgain_.clear();
  return platform::ok();
}

// IMMEDIATE takes the write lock now, so a database busy elsewhere fails here, before anything has
// been changed. Marks from an earlier transaction are dropped.
platform::Status ItemStore::begin() {
  lookAgain_.clear();
  return db_->execute("BEGIN IMMEDIATE");
}

platform::Status ItemStore::commit() {
  // Changes left waiting for a local one are looked at again: the folder's
  // next refresh lists it whole, whatever the anchor would have skipped.
  if (auto cleared = clearLookAgainAnchors(); !cleared) {
    rollback();
    return cleared;
  }
  return db_->execute("COMMIT");
}

// The result is ignored because the callers are already returning the error that led here.
void ItemStore::rollback() {
  lookAgain_.clear();
  (void)db_->execute("ROLLBACK");
}

// Called when a reported item wants a name held by an item made here. Two folders become one;
// otherwise the local item moves to a conflict name. True means the clash is settled, false that
// the reported item has to be left out for now. The caller must be inside a transaction.
platform::Result<bool> ItemStore::meetNewcomer(const ItemRecord& local, const ReportedItem& item,
                                               StoreChanges& changes) {
  std::optional<std::int64_t> create;
  {
    // The newest operation alone counts, and it must be a create that is not being sent. During
    // sending, the reported item may be the very result of that upload, and a rename would make a
    // false conflict.
    auto q = db_->query("SELECT id, kind, state FROM operations WHERE inode = ?1 ORDER BY id DESC LIMIT 1");
    q.bind(1, static_cast<std::int64_t>(local.inode));
    if (q.step() && static_cast<OperationKind>(q.integer(1)) == OperationKind::kCreate &&
        static_cast<OperationState>(q.integer(2)) != OperationState::kSending)
      create = q.integer(0);
  }
  if (!create) return false;
  // The local row takes over the service's identifier and keeps its inode, so children already
  // made inside stay attached through their parent number. The create is removed from the journal
  // because the folder exists on the service.
  if (local.item.isDirectory && item.isDirectory) {
    KESTRO_CHECK(db_->query("DELETE FROM operations WHERE id = ?1").bind(1, *create).run());
    KESTRO_CHECK(db_->query("UPDATE items SET identifier = ?2, content_version = ?3, metadata_version = ?4, "
                            "capabilities = ?5 WHERE inode = ?1")
                     .bind(1, static_cast<std::int64_t>(local.inode))
                     .bind(2, item.identifier)
                     .bind(3, item.contentVersion)
                     .bind(4, item.metadataVersion)
                     .bind(5, static_cast<std::int64_t>(item.capabilities))
                     .run());
    // Listed whole before anything made inside it goes up (see the uploads'
    // look at a folder before a create): the service's entries come in.
    KESTRO_CHECK(db_->query("UPDATE folders SET anchor = '', listed_at = 0 WHERE inode = ?1")
                     .bind(1, static_cast<std::int64_t>(local.inode))
                     .run());
    logLine("item store: " + local.item.name + " made here and on the service: one folder");
    return true;
  }
  // The callback tells which names are taken. The reported item's name counts although its row is
  // not yet written: with "a.txt" on both sides, "a.txt" is refused, and so is the name of another
  // entry in the folder.
  const std::string aside =
      KESTRO_TRY(freeConflictCopyName(local.item.name, std::chrono::system_clock::now(), [&](const std::string& name) {
        return name == item.name || readOne(kByName, static_cast<std::int64_t>(local.parent), &name).has_value();
      }));
  // Frees the name before upsert writes the reported item under it, as the unique index demands.
  KESTRO_CHECK(db_->query("UPDATE items SET name = ?2 WHERE inode = ?1")
                   .bind(1, static_cast<std::int64_t>(local.inode))
                   .bind(2, aside)
                   .run());
  // The journal carries its own copy of the name, which must follow the item's.
  KESTRO_CHECK(db_->query("UPDATE operations SET name = ?2 WHERE id = ?1").bind(1, *create).bind(2, aside).run());
  // Both names are reported: the old one is about to mean another item, and the new one did not
  // exist before.
  changes.entries.emplace_back(local.parent, local.item.name);
  changes.entries.emplace_back(local.parent, aside);
  logLine("item store: " + local.item.name + " made here and on the service; the local one is " + aside);
  return true;
}

// Brings one reported item into the tree. existing is its row as found by identifier, if there is
// one. Success also covers a report that was deliberately passed over, so ok does not mean that a
// row was written. Local changes are weighed first, then the age of the report, then the name, and
// the row is written last.
platform::Status ItemStore::upsert(const ReportedItem& item, std::uint64_t parent,
                                   const std::optional<ItemRecord>& existing, bool checkName, StoreChanges& changes) {
  // A local change not yet confirmed (or a program writing) keeps the item as
  // it is here: its upload brings the service to it, or turns into a
  // conflict copy. What the service reported is looked at again later.
  if (existing) {
    // A report that differs merely in size, time, capabilities or metadata version is passed to
    // settle as unchanged.
    const bool changed = existing->parent != parent || existing->item.name != item.name ||
                         existing->item.contentVersion != item.contentVersion ||
                         existing->item.identifier != item.identifier;
    if (KESTRO_TRY(settle(existing, changed ? RemoteChange::kChanged : RemoteChange::kUnchanged)) !=
        RemoteAction::kApply)
      return platform::ok();
  }
  // Placed after settle, so that a folder which needs another look has been marked before the
  // report is passed over.
  if (writtenSince(item.identifier) || (existing && writtenSince(existing->item.identifier))) return platform::ok();
  // A different item holding the name gives way: the newest report wins,
  // unless the holder is a local change (the reported item then waits for
  // the folder's next whole listing).
  if (checkName && (!existing || existing->parent != parent || existing->item.name != item.name)) {
    if (auto holder = readOne(kByName, static_cast<std::int64_t>(parent), &item.name)) {
      if (holder->item.identifier != item.identifier) {
        if (writtenSince(holder->item.identifier)) return platform::ok();
        if (isProvisional(holder->item.identifier)) {
          if (!KESTRO_TRY(meetNewcomer(*holder, item, changes))) return platform::ok();
          // meetNewcomer has given the holder's row this very identifier. Going on to the insert
          // would break its uniqueness.
          if (holder->item.isDirectory && item.isDirectory) return platform::ok();
        } else {
          // The holder is known to the service but may have unsent work or an open writer; then it
          // keeps the name and the report is passed over.
          if (KESTRO_TRY(settle(holder, RemoteChange::kChanged)) != RemoteAction::kApply) return platform::ok();
          // Must precede the write below, which would otherwise hit the unique index on parent and
          // name.
          KESTRO_CHECK(removeTree(holder->inode, changes));
        }
      }
    }
  }
  // A new directory gets no row in folders here, so applyChanges brings nothing into it until
  // replaceListing has listed it.
  if (!existing) {
    KESTRO_CHECK(db_->query("INSERT INTO items (identifier, parent, name, is_directory, size, modified, capabilities, "
                            "content_version, metadata_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                     .bind(1, item.identifier)
                     .bind(2, static_cast<std::int64_t>(parent))
                     .bind(3, item.name)
                     .bind(4, item.isDirectory ? 1 : 0)
                     .bind(5, item.size)
                     .bind(6, item.modified)
                     .bind(7, static_cast<std::int64_t>(item.capabilities))
                     .bind(8, item.contentVersion)
                     .bind(9, item.metadataVersion)
                     .run());
    changes.entries.emplace_back(parent, item.name);
    return platform::ok();
  }
  const bool moved = existing->parent != parent || existing->item.name != item.name;
  const bool newContents = existing->item.contentVersion != item.contentVersion;
  // Returns before writing or reporting, so listing an unchanged folder again costs no row updates
  // and gives the caller nothing to refresh.
  if (!moved && !newContents && sameAttributes(existing->item, item)) return platform::ok();
  // Keeps the inode, and with it the pin, the staged contents and the local attributes, none of
  // which a report speaks of.
  KESTRO_CHECK(db_->query("UPDATE items SET parent = ?2, name = ?3, is_directory = ?4, size = ?5, modified = ?6, "
                          "capabilities = ?7, content_version = ?8, metadata_version = ?9 WHERE inode = ?1")
                   .bind(1, static_cast<std::int64_t>(existing->inode))
                   .bind(2, static_cast<std::int64_t>(parent))
                   .bind(3, item.name)
                   .bind(4, item.isDirectory ? 1 : 0)
                   .bind(5, item.size)
                   .bind(6, item.modified)
                   .bind(7, static_cast<std::int64_t>(item.capabilities))
                   .bind(8, item.contentVersion)
                   .bind(9, item.metadataVersion)
                   .run());
  // The old place loses a name and the new one gains it. An item "a" of folder 5 that becomes "b"
  // in folder 9 gives the entries (5, "a") and (9, "b").
  if (moved) {
    changes.entries.emplace_back(existing->parent, existing->item.name);
    changes.entries.emplace_back(parent, item.name);
  }
  changes.attributes.push_back(existing->inode);
  if (newContents) {
    changes.contents.push_back(existing->inode);
    // The file name is read before its row is deleted, since nothing else here records it. The
    // file itself is left to the caller through droppedFiles: a rollback could restore the row but
    // not a deleted file.
    auto q = db_->query("SELECT file FROM contents WHERE inode = ?1");
    q.bind(1, static_cast<std::int64_t>(existing->inode));
    if (q.step()) changes.droppedFiles.push_back(q.text(0));
    KESTRO_CHECK(
        db_->query("DELETE FROM contents WHERE inode = ?1").bind(1, static_cast<std::int64_t>(existing->inode)).run());
  }
  return platform::ok();
}

// Removes an item with everything below it, in three passes: gather the nodes, save what is local,
// delete the rows. Needs an open transaction, as a failure may leave it half done. A request for
// the root does nothing and succeeds.
platform::Status ItemStore::removeTree(std::uint64_t inode, StoreChanges& changes) {
  if (inode == kRootInode) return platform::ok();
  std::vector<std::uint64_t> doomed;
  {
    // Starts from the inode and adds children level by level. UNION ALL does not weed out repeats,
    // so the query relies on parent links forming a tree. The LEFT JOIN keeps items that have no
    // cached contents, for which column 3 is null.
    auto q = db_->query(
        "WITH RECURSIVE tree(inode) AS (SELECT ?1 UNION ALL SELECT items.inode FROM items JOIN tree ON "
        "items.parent = tree.inode) SELECT items.inode, items.parent, items.name, contents.file FROM tree JOIN "
        "items USING (inode) LEFT JOIN contents USING (inode)");
    q.bind(1, static_cast<std::int64_t>(inode));
    while (q.step()) {
      const auto node = static_cast<std::uint64_t>(q.integer(0));
      doomed.push_back(node);
      changes.removed.push_back(node);
      changes.entries.emplace_back(static_cast<std::uint64_t>(q.integer(1)), q.text(2));
      if (!q.isNull(3)) changes.droppedFiles.push_back(q.text(3));
    }
    // A list cut short by an error would delete a folder and leave some of its children without a
    // parent.
    if (q.failed()) return platform::fail(db_->lastError());
  }
  // Local contents the service never had do not go with the tree: they stay
  // recorded as stranded until the mount puts them away for the user. A file
  // a program still writes is noted, so that what it closes is kept too.
  for (const std::uint64_t node : doomed) {
    const auto record = readOne(kByInode, static_cast<std::int64_t>(node), nullptr);
    if (!record) continue;
    if (settleRemoteChange(KESTRO_TRY(localState(node)), RemoteChange::kTreeDeleted) != RemoteAction::kStrand) continue;
    const std::string path = drivePathOf(node);
    // Set even if nothing is staged yet: the path could not be worked out once the rows are gone.
    if (auto writer = writers_.find(node); writer != writers_.end()) writer->second.removedAt = path;
    if (record->staged.empty()) continue;
    KESTRO_CHECK(db_->query("INSERT OR REPLACE INTO stranded (staged, drive_path) VALUES (?1, ?2)")
                     .bind(1, record->staged)
                     .bind(2, path)
                     .run());
    changes.stranded = true;
  }
  // A loop of its own, because drivePathOf reads the rows of the folders above. If the rows went
  // in the loop before, deleting "a" first would turn the path "a/b" of its child into "b". The
  // schema declares no foreign keys, so the tables are cleared one by one; stranded is keyed by
  // staged file and keeps its rows.
  for (const std::uint64_t node : doomed) {
    const auto n = static_cast<std::int64_t>(node);
    KESTRO_CHECK(db_->query("DELETE FROM operations WHERE inode = ?1").bind(1, n).run());
    KESTRO_CHECK(db_->query("DELETE FROM items WHERE inode = ?1").bind(1, n).run());
    KESTRO_CHECK(db_->query("DELETE FROM folders WHERE inode = ?1").bind(1, n).run());
    KESTRO_CHECK(db_->query("DELETE FROM contents WHERE inode = ?1").bind(1, n).run());
    KESTRO_CHECK(db_->query("DELETE FROM local_attributes WHERE inode = ?1").bind(1, n).run());
  }
  return platform::ok();
}

// Builds the path from the item upwards: "c", then "b/c", then "a/b/c". The root gives an empty
// string, and a missing row ends the walk with the part found so far. The limit of 256 levels
// makes the walk end even if parent links formed a ring.
std::string ItemStore::drivePathOf(std::uint64_t inode) {
  std::string path;
  for (int depth = 0; inode != kRootInode && inode != 0 && depth < 256; ++depth) {
    const auto record = readOne(kByInode, static_cast<std::int64_t>(inode), nullptr);
    if (!record) break;
    path = path.empty() ? record->item.name : record->item.name + "/" + path;
    inode = record->parent;
  }
  return path;
}

// Takes items as the complete contents of the folder: a child not among them is treated as deleted
// on the service, so a partial list must not be passed. The folder's entries, its anchor and the
// listed mark change together or not at all.
platform::Result<StoreChanges> ItemStore::replaceListing(std::uint64_t folder, const std::vector<ReportedItem>& items,
                                                         const std::string& anchor, std::int64_t now,
                                                         std::uint64_t since) {
  std::lock_guard lock(mutex_);
  since_ = since;
  StoreChanges changes;
  KESTRO_CHECK(begin());
  // The steps sit in a lambda so that an early return on an error reaches the single rollback
  // below.
  auto body = [&]() -> platform::Status {
    std::unordered_map<std::string, ItemRecord> existing;
    {
      auto q = db_->query(kChildren);
      q.bind(1, static_cast<std::int64_t>(folder));
      while (q.step()) {
        auto record = readRecord(q);
        existing.emplace(record.item.identifier, std::move(record));
      }
    }
    // Children that are gone go first, so that their names are free.
    std::unordered_map<std::string_view, bool> reported;
    reported.reserve(items.size());
    // The keys are views into the identifiers held by items, which stays unchanged while the set
    // is in use.
    for (const auto& item : items) reported.emplace(item.identifier, true);
    for (const auto& [identifier, record] : existing) {
      // An item written here after the listing was asked for may be missing from it without having
      // been deleted.
      if (reported.contains(identifier) || writtenSince(identifier)) continue;
      if (KESTRO_TRY(settle(record, RemoteChange::kDeleted)) == RemoteAction::kApply)
        KESTRO_CHECK(removeTree(record.inode, changes));
    }
    // With no children beforehand there is no older holder of a name to look for, which saves a
    // query for each item of a large first listing.
    const bool firstListing = existing.empty();
    for (const auto& item : items) {
      std::optional<ItemRecord> known;
      if (auto it = existing.find(item.identifier); it != existing.end()) {
        known = it->second;
      } else {
        // An item moved here from another folder still has its row there. Finding it by identifier
        // lets upsert move that row and keep the inode, where an insert would fail on the
        // duplicate identifier.
        known = readOne(kByIdentifier, 0, &item.identifier);
      }
      KESTRO_CHECK(upsert(item, folder, known, !firstListing, changes));
    }
    // The folder may have no row yet, hence the insert that turns into an update. If settle marked
    // this folder, commit empties the anchor again.
    return db_
        ->query(
            "INSERT INTO folders (inode, listed, anchor, listed_at) VALUES (?1, 1, ?2, ?3) "
            "ON CONFLICT(inode) DO UPDATE SET listed = 1, anchor = ?2, listed_at = ?3")
        .bind(1, static_cast<std::int64_t>(folder))
        .bind(2, anchor)
        .bind(3, now)
        .run();
  };
  if (auto status = body(); !status) {
    rollback();
    return platform::fail(status.error());
  }
  KESTRO_CHECK(commit());
  return changes;
}

// Applies the batches in order, the updates of a batch before its deletions, and stores the anchor
// in the same transaction. Items whose parent is not known here are passed over.
platform::Result<StoreChanges> ItemStore::applyChanges(const std::vector<ChangeBatch>& batches,
                                                       const AnchorUpdate& anchor, std::uint64_t since) {
  std::lock_guard lock(mutex_);
  since_ = since;
  StoreChanges changes;
  KESTRO_CHECK(begin());
  auto body = [&]() -> platform::Status {
    for (const auto& batch : batches) {
      for (const auto& item : batch.updates) {
        const auto parent = readOne(kByIdentifier, 0, &item.parentIdentifier);
        if (!parent) continue;
        auto q = db_->query("SELECT listed FROM folders WHERE inode = ?1");
        q.bind(1, static_cast<std::int64_t>(parent->inode));
        // No row and a row with listed at 0 mean the same. Such a folder gets its entries from its
        // first whole listing, so single updates for it are not needed.
        const bool listed = q.step() && q.integer(0) != 0;
        if (!listed) continue;
        const auto known = readOne(kByIdentifier, 0, &item.identifier);
        KESTRO_CHECK(upsert(item, parent->inode, known, true, changes));
      }
      for (const auto& identifier : batch.deletions) {
        const auto known = readOne(kByIdentifier, 0, &identifier);
        // A deletion can name something this store has not seen, or an item written here after the
        // changes were asked for; neither removes anything.
        if (!known || writtenSince(identifier)) continue;
        if (KESTRO_TRY(settle(known, RemoteChange::kDeleted)) == RemoteAction::kApply)
          KESTRO_CHECK(removeTree(known->inode, changes));
      }
    }
    return writeAnchor(anchor);
  };
  if (auto status = body(); !status) {
    rollback();
    return platform::fail(status.error());
  }
  KESTRO_CHECK(commit());
  return changes;
}

// Does not ask settle first: the tree goes even if it holds unsent changes. removeTree still
// records staged contents as stranded where its rule calls for it, so the caller should look at
// the stranded mark in the result.
platform::Result<StoreChanges> ItemStore::forget(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  StoreChanges changes;
  KESTRO_CHECK(begin());
  if (auto status = removeTree(inode, changes); !status) {
    rollback();
    return platform::fail(status.error());
  }
  KESTRO_CHECK(commit());
  return changes;
}

// Records that the folder was checked at this time and leaves its anchor and entries alone.
// Without a row in folders it changes nothing.
platform::Status ItemStore::touchFolder(std::uint64_t folder, std::int64_t now) {
  std::lock_guard lock(mutex_);
  return db_->query("UPDATE folders SET listed_at = ?2 WHERE inode = ?1")
      .bind(1, static_cast<std::int64_t>(folder))
      .bind(2, now)
      .run();
}

std::vector<std::uint64_t> ItemStore::listedFolders() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  auto q = db_->query("SELECT inode FROM folders WHERE listed = 1 ORDER BY inode");
  while (q.step()) out.push_back(static_cast<std::uint64_t>(q.integer(0)));
  return out;
}

// Changes identifier, parent and name in one statement and keeps the inode, so cached contents,
// journal entries, pin and children stay attached. The new identifier and the new name must both
// be free, or the unique constraints make it fail.
platform::Status ItemStore::rekey(const std::string& oldIdentifier, const std::string& newIdentifier,
                                  std::uint64_t newParent, const std::string& newName) {
  std::lock_guard lock(mutex_);
  return db_->query("UPDATE items SET identifier = ?2, parent = ?3, name = ?4 WHERE identifier = ?1")
      .bind(1, oldIdentifier)
      .bind(2, newIdentifier)
      .bind(3, static_cast<std::int64_t>(newParent))
      .bind(4, newName)
      .run();
}

// The version is the one the file was stored with; it is not compared here with the item's current
// content version.
std::optional<CachedContent> ItemStore::cachedContent(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  auto q = db_->query("SELECT version, file, bytes, last_used FROM contents WHERE inode = ?1");
  q.bind(1, static_cast<std::int64_t>(inode));
  if (!q.step()) return std::nullopt;
  return CachedContent{inode, q.text(0), q.text(1), static_cast<std::uint64_t>(q.integer(2)), q.integer(3)};
}

// Replaces an earlier row for the inode, and with it the name of the earlier file. A caller that
// has to delete that file must read it through cachedContent first.
platform::Status ItemStore::setCachedContent(const CachedContent& content) {
  std::lock_guard lock(mutex_);
  return db_
      ->query(
          "INSERT OR REPLACE INTO contents (inode, version, file, bytes, last_used) VALUES "
          "(?1, ?2, ?3, ?4, ?5)")
      .bind(1, static_cast<std::int64_t>(content.inode))
      .bind(2, content.version)
      .bind(3, content.file)
      .bind(4, static_cast<std::int64_t>(content.bytes))
      .bind(5, content.lastUsed)
      .run();
}

// Forgets the row and leaves the file on disk to the caller.
platform::Status ItemStore::dropCachedContent(std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  return db_->query("DELETE FROM contents WHERE inode = ?1").bind(1, static_cast<std::int64_t>(inode)).run();
}

platform::Status ItemStore::touchContent(std::uint64_t inode, std::int64_t now) {
  std::lock_guard lock(mutex_);
  return db_->query("UPDATE contents SET last_used = ?2 WHERE inode = ?1")
      .bind(1, static_cast<std::int64_t>(inode))
      .bind(2, now)
      .run();
}

// Least recently used first; the inode settles ties, so the order is the same from call to call.
std::vector<CachedContent> ItemStore::contentsByAge() {
  std::lock_guard lock(mutex_);
  std::vector<CachedContent> out;
  auto q = db_->query("SELECT inode, version, file, bytes, last_used FROM contents ORDER BY last_used, inode");
  while (q.step()) {
    out.push_back(CachedContent{static_cast<std::uint64_t>(q.integer(0)), q.text(1), q.text(2),
                                static_cast<std::uint64_t>(q.integer(3)), q.integer(4)});
  }
  return out;
}

// SUM over no rows is null, which COALESCE turns into 0. The total is of the sizes recorded in the
// rows; no file is measured.
std::uint64_t ItemStore::cachedBytes() {
  std::lock_guard lock(mutex_);
  auto q = db_->query("SELECT COALESCE(SUM(bytes), 0) FROM contents");
  return q.step() ? static_cast<std::uint64_t>(q.integer(0)) : 0;
}

// Marks this one row; items below a directory keep their own value.
platform::Status ItemStore::setPinned(std::uint64_t inode, bool pinned) {
  std::lock_guard lock(mutex_);
  return db_->query("UPDATE items SET pinned = ?2 WHERE inode = ?1")
      .bind(1, static_cast<std::int64_t>(inode))
      .bind(2, pinned ? 1 : 0)
      .run();
}

// A key that is not there reads as an empty string, just like one stored empty.
std::string ItemStore::meta(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto q = db_->query("SELECT value FROM meta WHERE key = ?1");
  q.bind(1, key);
  return q.step() ? q.text(0) : std::string();
}

// Shares its table with writeAnchor, so a key used here must differ from the metaKey of an anchor,
// or one would overwrite the other.
platform::Status ItemStore::setMeta(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  return db_->query("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)").bind(1, key).bind(2, value).run();
}

}  // namespace fpd
