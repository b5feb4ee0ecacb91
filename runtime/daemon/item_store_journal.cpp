// The item store's local changes: the rows a change in the mount touches and
// the journal entries that carry it to the service, written together.
#include <random>

#include "item_store.h"
#include "item_store_sql.h"
#include "sqlite_database.h"

namespace fpd {

namespace {

// SQLite integers are signed 64-bit, so inodes are cast on their way into a binding and cast back
// when read. The bits stay the same both ways.
std::int64_t n(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// The prefix is followed by 16 hex digits of a random number, padded with zeros: 0x2a becomes
// 000000000000002a. The generator is shared by all stores in the process, and a store's mutex_
// guards only that store, so it has a lock of its own.
std::string provisionalIdentifier() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
  return std::string(kProvisionalPrefix) + text;
}

// Held, queued and refused entries all count as unsent. A refused entry can therefore still be
// merged into, and journalChange puts it back in the queue.
bool unsent(OperationState state) { return state != OperationState::kSending; }

// Reads columns by position, so the indexes must follow the column order of kOperationSelect.
// Change both together.
Operation readOperation(const Query& q) {
  Operation op;
  op.id = q.integer(0);
  op.inode = static_cast<std::uint64_t>(q.integer(1));
  op.kind = static_cast<OperationKind>(q.integer(2));
  op.fields = static_cast<std::uint32_t>(q.integer(3));
  op.isDirectory = q.integer(4) != 0;
  op.identifier = q.text(5);
  op.baseVersion = q.text(6);
  op.stagedFile = q.text(7);
  op.name = q.text(8);
  op.state = static_cast<OperationState>(q.integer(9));
  op.attempts = static_cast<int>(q.integer(10));
  op.nextTryMs = q.integer(11);
  op.lastError = q.text(12);
  return op;
}

// Ends in a space because callers append their own WHERE or ORDER BY clause.
constexpr const char* kOperationSelect =
    "SELECT id, inode, kind, fields, is_directory, identifier, base_version, staged_file, name, state, attempts, "
    "next_try, last_error FROM operations ";

}  // namespace

// Without a default case, a compiler that warns about switches can point out a new enumerator. The
// "?" is for a number outside the enum, which the unchecked casts from database values would let
// through.
std::string_view kindName(OperationKind kind) {
  switch (kind) {
    case OperationKind::kCreate:
      return "create";
    case OperationKind::kModify:
      return "modify";
    case OperationKind::kDelete:
      return "delete";
  }
  return "?";
}

// The words are not the enumerators' names: a held entry reads "open" and a failed one "refused".
std::string_view stateName(OperationState state) {
  switch (state) {
    case OperationState::kHeld:
      return "open";
    case OperationState::kQueued:
      return "queued";
    case OperationState::kSending:
      return "sending";
    case OperationState::kFailed:
      return "refused";
  }
  return "?";
}

// Holds mutex_ for the whole of `body`. The body must work through the Edit it is given: a public
// ItemStore method that takes the lock would wait on this same thread forever. A failing step
// undoes every step before it, rows and journal alike.
platform::Status ItemStore::edit(const std::function<platform::Status(Edit&)>& body) {
  std::lock_guard lock(mutex_);
  KESTRO_CHECK(begin());
  Edit edit(*this);
  if (auto status = body(edit); !status) {
    rollback();
    return status;
  }
  return commit();
}

// Reads over the connection that holds the open transaction, so it sees what earlier steps of the
// same edit wrote.
std::optional<ItemRecord> ItemStore::Edit::item(std::uint64_t inode) {
  return store_.readOne(kByInode, n(inode), nullptr);
}

std::optional<ItemRecord> ItemStore::Edit::child(std::uint64_t parent, const std::string& name) {
  return store_.readOne(kByName, n(parent), &name);
}

// Looks only at the rows the store has. For a folder that was never listed, false does not mean
// the service's folder is empty.
bool ItemStore::Edit::hasChildren(std::uint64_t inode) {
  auto q = store_.db_->query("SELECT 1 FROM items WHERE parent = ?1 LIMIT 1");
  q.bind(1, n(inode));
  return q.step();
}

// Ids give the journal its order, so the highest id is the newest entry. It may be one already
// being sent; callers that want to change it must check unsent() first.
std::optional<ItemStore::Edit::Latest> ItemStore::Edit::latest(std::uint64_t inode) {
  auto q = store_.db_->query("SELECT id, kind, state FROM operations WHERE inode = ?1 ORDER BY id DESC LIMIT 1");
  q.bind(1, n(inode));
  if (!q.step()) return std::nullopt;
  return Latest{q.integer(0), static_cast<OperationKind>(q.integer(1)), static_cast<OperationState>(q.integer(2))};
}

// Only the newest entry counts. A create being sent with a modify queued behind it gives false,
// since the create can no longer be changed.
bool ItemStore::Edit::hasUnsentCreate(std::uint64_t inode) {
  const auto last = latest(inode);
  return last && last->kind == OperationKind::kCreate && unsent(last->state);
}

// Reads writers_ directly because edit() already holds mutex_. The test is whether an entry
// exists, not what its count is.
bool ItemStore::Edit::beingWritten(std::uint64_t inode) { return store_.writers_.contains(inode); }

// Nothing comes back in two cases: no program has the item open for writing, or one has but no
// tree above it was deleted.
std::optional<std::string> ItemStore::Edit::removedWhileWritten(std::uint64_t inode) {
  const auto it = store_.writers_.find(inode);
  if (it == store_.writers_.end()) return std::nullopt;
  return it->second.removedAt;
}

// Once this row exists, stagedFiles() names the file even when no item or journal entry does any
// more.
platform::Status ItemStore::Edit::strand(const std::string& stagedFile, const std::string& drivePath) {
  return store_.db_->query("INSERT OR REPLACE INTO stranded (staged, drive_path) VALUES (?1, ?2)")
      .bind(1, stagedFile)
      .bind(2, drivePath)
      .run();
}

// Writes the item's rows but no journal entry. The service hears of the item only if the same edit
// also calls journalCreate.
platform::Result<ItemRecord> ItemStore::Edit::addItem(std::uint64_t parent, const std::string& name, bool isDirectory,
                                                      const std::string& staged, std::int64_t size,
                                                      std::int64_t modified) {
  const std::string identifier = provisionalIdentifier();
  // Until the service answers, an item may do what its folder lets new items do.
  constexpr std::uint64_t kCapabilities = 1 | 2 | 8 | 32;
  // Both versions start empty because the service has not made any yet. The inode is not given
  // here: it is the row id SQLite assigns.
  KESTRO_CHECK(store_.db_
                   ->query("INSERT INTO items (identifier, parent, name, is_directory, size, modified, capabilities, "
                           "content_version, metadata_version, staged) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '', '', ?8)")
                   .bind(1, identifier)
                   .bind(2, n(parent))
                   .bind(3, name)
                   .bind(4, isDirectory ? 1 : 0)
                   .bind(5, size)
                   .bind(6, modified)
                   .bind(7, static_cast<std::int64_t>(kCapabilities))
                   .bind(8, staged)
                   .run());
  // Must be read before the insert into folders below, which would change the connection's last
  // row id.
  const auto inode = static_cast<std::uint64_t>(store_.db_->lastInsertRowId());
  // A folder made here is marked as listed, since its contents are fully known. Its anchor is
  // empty because no enumeration has produced one.
  if (isDirectory) {
    KESTRO_CHECK(
        store_.db_->query("INSERT OR REPLACE INTO folders (inode, listed, anchor, listed_at) VALUES (?1, 1, '', 0)")
            .bind(1, n(inode))
            .run());
  }
  // Read back instead of built from the arguments, so the caller also gets the values the database
  // filled in.
  auto record = item(inode);
  if (!record) return platform::fail(store_.db_->lastError());
  return std::move(*record);
}

// Leaves the content version alone: it still names the service's version these contents were based
// on, which journalChange records as the base. claimOperation and confirmOperation tell one set of
// contents from another by the staged file's name.
platform::Status ItemStore::Edit::setContents(std::uint64_t inode, const std::string& staged, std::int64_t size,
                                              std::int64_t modified) {
  return store_.db_->query("UPDATE items SET staged = ?2, size = ?3, modified = ?4 WHERE inode = ?1")
      .bind(1, n(inode))
      .bind(2, staged)
      .bind(3, size)
      .bind(4, modified)
      .run();
}

// Children point to their parent by inode, so everything below a moved folder follows without its
// rows being touched. Call it before journalChange, which copies the name from the row.
platform::Status ItemStore::Edit::move(std::uint64_t inode, std::uint64_t parent, const std::string& name) {
  return store_.db_->query("UPDATE items SET parent = ?2, name = ?3 WHERE inode = ?1")
      .bind(1, n(inode))
      .bind(2, n(parent))
      .bind(3, name)
      .run();
}

// Leaves the journal alone, so a delete entry outlives the row it was made from. That is also why
// journalDelete must come first: it reads the identifier and version from the row. Rows below a
// folder are not removed here.
platform::Status ItemStore::Edit::removeItem(std::uint64_t inode) {
  for (const char* sql : {"DELETE FROM items WHERE inode = ?1", "DELETE FROM folders WHERE inode = ?1",
                          "DELETE FROM contents WHERE inode = ?1", "DELETE FROM local_attributes WHERE inode = ?1"}) {
    KESTRO_CHECK(store_.db_->query(sql).bind(1, n(inode)).run());
  }
  return platform::ok();
}

// A create covers both contents and location. Its identifier and base version are not set, since
// the service has given none. An entry written as kHeld waits, because claimOperation takes only
// queued ones.
platform::Status ItemStore::Edit::journalCreate(std::uint64_t inode, OperationState state, std::int64_t nextTryMs) {
  const auto record = item(inode);
  if (!record) return platform::fail(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
  return store_.db_
      ->query(
          "INSERT INTO operations (inode, kind, fields, is_directory, name, state, next_try) VALUES "
          "(?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      .bind(1, n(inode))
      .bind(2, static_cast<std::int64_t>(OperationKind::kCreate))
      .bind(3, static_cast<std::int64_t>(kContentsField | kLocationField))
      .bind(4, record->item.isDirectory ? 1 : 0)
      .bind(5, record->item.name)
      .bind(6, static_cast<std::int64_t>(state))
      .bind(7, nextTryMs)
      .run();
}

// Keeps one unsent entry per run of changes where it can. A write followed by a rename leaves a
// single modify with both field bits set, and a change to an item whose create is unsent leaves it
// a create.
platform::Status ItemStore::Edit::journalChange(std::uint64_t inode, std::uint32_t fields, std::int64_t nextTryMs) {
  const auto record = item(inode);
  if (!record) return platform::fail(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
  // Merging also queues a held or refused entry again and clears its attempts and error, because
  // the item is no longer what was refused.
  if (const auto last = latest(inode); last && unsent(last->state) && last->kind != OperationKind::kDelete) {
    // Not sent yet: the entry takes the item as it is now when it goes.
    KESTRO_CHECK(store_.db_
                     ->query("UPDATE operations SET fields = fields | ?2, state = ?3, next_try = ?4, attempts = 0, "
                             "last_error = '', name = ?5 WHERE id = ?1")
                     .bind(1, last->id)
                     .bind(2, static_cast<std::int64_t>(fields))
                     .bind(3, static_cast<std::int64_t>(OperationState::kQueued))
                     .bind(4, nextTryMs)
                     .bind(5, record->item.name)
                     .run());
    // A move takes its new name now, so it goes after what was journaled
    // before it: the delete of the item it replaced frees that name first.
    // A create keeps its place, since what was made inside it waits on it.
    if ((fields & kLocationField) && last->kind == OperationKind::kModify) KESTRO_CHECK(sendLast(last->id));
    return platform::ok();
  }
  // Reached when the newest entry is a delete or is being sent, or there is none. An entry on its
  // way cannot take more fields: its confirmation would remove the entry, and the added change
  // with it.
  return store_.db_
      ->query(
          "INSERT INTO operations (inode, kind, fields, is_directory, identifier, base_version, name, state, "
          "next_try) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .bind(1, n(inode))
      .bind(2, static_cast<std::int64_t>(OperationKind::kModify))
      .bind(3, static_cast<std::int64_t>(fields))
      .bind(4, record->item.isDirectory ? 1 : 0)
      .bind(5, record->item.identifier)
      .bind(6, record->item.contentVersion)
      .bind(7, record->item.name)
      .bind(8, static_cast<std::int64_t>(OperationState::kQueued))
      .bind(9, nextTryMs)
      .run();
}

// Order in the journal is order of id, so moving an entry means giving it a new one. With a modify
// as 4 and a delete as 7, the modify is copied to a higher id, such as 8, and row 4 is deleted.
// Someone still holding id 4 then gets nothing from claimOperation and reads the journal again.
platform::Status ItemStore::Edit::sendLast(std::int64_t id) {
  auto later = store_.db_->query("SELECT 1 FROM operations WHERE id > ?1 LIMIT 1");
  later.bind(1, id);
  // Already last: keeping the id spares a reader that has just read the entry a pointless retry.
  if (!later.step()) return platform::ok();
  // The copy comes before the delete because it selects its values from the old row.
  KESTRO_CHECK(store_.db_
                   ->query("INSERT INTO operations (inode, kind, fields, is_directory, identifier, base_version, "
                           "staged_file, name, state, attempts, next_try, last_error) SELECT inode, kind, fields, "
                           "is_directory, identifier, base_version, staged_file, name, state, attempts, next_try, "
                           "last_error FROM operations WHERE id = ?1")
                   .bind(1, id)
                   .run());
  return store_.db_->query("DELETE FROM operations WHERE id = ?1").bind(1, id).run();
}

// What is left depends on how far the item got. A queued create is dropped and nothing is sent. A
// queued modify of a known item is replaced by a delete. With a create on its way, a delete is
// queued behind it.
platform::Status ItemStore::Edit::journalDelete(std::uint64_t inode, std::int64_t nextTryMs) {
  const auto record = item(inode);
  if (!record) return platform::fail(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
  // Gathered before the unsent entries are deleted, since afterwards nothing would show that one
  // of them was a create.
  bool droppedCreate = false;
  {
    auto q = store_.db_->query("SELECT kind FROM operations WHERE inode = ?1 AND state != ?2");
    q.bind(1, n(inode)).bind(2, static_cast<std::int64_t>(OperationState::kSending));
    while (q.step()) droppedCreate |= static_cast<OperationKind>(q.integer(0)) == OperationKind::kCreate;
  }
  KESTRO_CHECK(store_.db_->query("DELETE FROM operations WHERE inode = ?1 AND state != ?2")
                   .bind(1, n(inode))
                   .bind(2, static_cast<std::int64_t>(OperationState::kSending))
                   .run());
  // Only entries being sent survive the DELETE above, so any entry found now is on its way.
  const bool sending = latest(inode).has_value();
  // Never sent and nothing on its way: the service never knew the item.
  if (!sending && (droppedCreate || isProvisional(record->item.identifier))) return platform::ok();
  // While a create is on its way the identifier is not known yet: its
  // confirmation fills it in.
  const std::string identifier = isProvisional(record->item.identifier) ? std::string() : record->item.identifier;
  // The new entry gets a later id than the one being sent, so it follows it in the journal. If
  // that one's confirmation brings a newer version, confirmOperation writes it over the base
  // version stored here.
  return store_.db_
      ->query(
          "INSERT INTO operations (inode, kind, is_directory, identifier, base_version, name, state, next_try) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(1, n(inode))
      .bind(2, static_cast<std::int64_t>(OperationKind::kDelete))
      .bind(3, record->item.isDirectory ? 1 : 0)
      .bind(4, identifier)
      .bind(5, record->item.contentVersion)
      .bind(6, record->item.name)
      .bind(7, static_cast<std::int64_t>(OperationState::kQueued))
      .bind(8, nextTryMs)
      .run();
}

// Example: a document is inode 10 at version v3 and the editor's new file is inode 12. Afterwards
// inode 12 carries the document's identifier and v3, its create is a modify based on v3, and inode
// 10 is gone. Parent and name are not changed here; that is the work of move().
platform::Status ItemStore::Edit::adoptIdentity(std::uint64_t from, std::uint64_t to, std::int64_t nextTryMs) {
  const auto old = item(from);
  const auto last = latest(to);
  if (!old || !last || last->kind != OperationKind::kCreate || !unsent(last->state))
    return platform::fail(platform::Error::fileProvider(platform::fileprovider_error::kNoSuchItem));
  // These entries are superseded: the entry of `to` covers contents and location, whatever they
  // held.
  KESTRO_CHECK(store_.db_->query("DELETE FROM operations WHERE inode = ?1 AND state != ?2")
                   .bind(1, n(from))
                   .bind(2, static_cast<std::int64_t>(OperationState::kSending))
                   .run());
  // What remains of `from` is being sent. Pointing it at `to` lets confirmOperation find a living
  // row and put the service's new version there.
  KESTRO_CHECK(
      store_.db_->query("UPDATE operations SET inode = ?2 WHERE inode = ?1").bind(1, n(from)).bind(2, n(to)).run());
  // The old row goes first, so two rows never hold the same identifier.
  KESTRO_CHECK(removeItem(from));
  // Takes over only what the service knows of the item. Staged file, size and modification time
  // stay those of the new contents.
  KESTRO_CHECK(store_.db_
                   ->query("UPDATE items SET identifier = ?2, content_version = ?3, metadata_version = ?4, "
                           "capabilities = ?5 WHERE inode = ?1")
                   .bind(1, n(to))
                   .bind(2, old->item.identifier)
                   .bind(3, old->item.contentVersion)
                   .bind(4, old->item.metadataVersion)
                   .bind(5, static_cast<std::int64_t>(old->item.capabilities))
                   .run());
  // With a provisional identifier there is nothing on the service to name in a modify, so the
  // entry of `to` stays a create.
  if (isProvisional(old->item.identifier)) return platform::ok();
  // A held entry stays held, so it is not sent before its time. A queued or refused one is queued
  // with its attempts cleared.
  return store_.db_
      ->query(
          "UPDATE operations SET kind = ?2, fields = ?3, identifier = ?4, base_version = ?5, state = ?6, "
          "next_try = ?7, attempts = 0 WHERE id = ?1")
      .bind(1, last->id)
      .bind(2, static_cast<std::int64_t>(OperationKind::kModify))
      .bind(3, static_cast<std::int64_t>(kContentsField | kLocationField))
      .bind(4, old->item.identifier)
      .bind(5, old->item.contentVersion)
      .bind(6, static_cast<std::int64_t>(last->state == OperationState::kHeld ? OperationState::kHeld
                                                                              : OperationState::kQueued))
      .bind(7, nextTryMs)
      .run();
}

// A snapshot: entries may change as soon as the lock is released, which is why claimOperation
// checks again before anything is sent.
std::vector<Operation> ItemStore::operations() {
  static const std::string sql = std::string(kOperationSelect) + "ORDER BY id";
  std::lock_guard lock(mutex_);
  std::vector<Operation> out;
  auto q = db_->query(sql.c_str());
  while (q.step()) out.push_back(readOperation(q));
  return out;
}

// Counts entries in every state, including held and refused ones.
std::size_t ItemStore::operationCount() {
  std::lock_guard lock(mutex_);
  auto q = db_->query("SELECT COUNT(*) FROM operations");
  return q.step() ? static_cast<std::size_t>(q.integer(0)) : 0;
}

// The check and the switch to kSending share one transaction, so an entry can be claimed only
// once: a second call finds it no longer queued. With `stagedFile` "s1" the item must still hold
// s1, with "" it must hold no local contents, and with nothing its contents are not compared.
std::optional<ItemRecord> ItemStore::claimOperation(std::int64_t id, const std::optional<std::string>& stagedFile) {
  std::lock_guard lock(mutex_);
  if (!begin()) return std::nullopt;
  std::optional<ItemRecord> record;
  {
    auto q = db_->query("SELECT inode FROM operations WHERE id = ?1 AND state = ?2");
    q.bind(1, id).bind(2, static_cast<std::int64_t>(OperationState::kQueued));
    // An entry whose item row is gone gives no record here and so is not claimed.
    if (q.step()) record = readOne(kByInode, q.integer(0), nullptr);
  }
  // The file name is stored in the entry for two later uses: confirmOperation compares it with the
  // item's contents, and stagedFiles() keeps naming it even if the user writes a newer file
  // meanwhile.
  const bool claimed = record && (!stagedFile || record->staged == *stagedFile) &&
                       db_->query("UPDATE operations SET state = ?2, staged_file = ?3 WHERE id = ?1")
                           .bind(1, id)
                           .bind(2, static_cast<std::int64_t>(OperationState::kSending))
                           .bind(3, stagedFile.value_or(std::string()))
                           .run();
  // Covers a refused claim as well as a failed write or commit, so the entry stays as it was.
  if (!claimed || !commit()) {
    rollback();
    return std::nullopt;
  }
  return record;
}

// Sets the state without looking at the current one. Only kQueued makes the entry claimable again;
// kFailed keeps it in the journal, out of reach even of reviveOperations. An id that is no longer
// there matches no row.
platform::Status ItemStore::deferOperation(std::int64_t id, OperationState state, int attempts, std::int64_t nextTryMs,
                                           const std::string& lastError) {
  std::lock_guard lock(mutex_);
  return db_->query("UPDATE operations SET state = ?2, attempts = ?3, next_try = ?4, last_error = ?5 WHERE id = ?1")
      .bind(1, id)
      .bind(2, static_cast<std::int64_t>(state))
      .bind(3, attempts)
      .bind(4, nextTryMs)
      .bind(5, lastError)
      .run();
}

// Settles the entry first, then notes the identifiers as written, re-keys what lies below a
// renamed folder, and last updates the item's row. All database writes are one transaction.
// Without an answer, only the entry and the notes change.
platform::Result<ItemStore::Confirmed> ItemStore::confirmOperation(std::int64_t id, const ReportedItem* answer,
                                                                   const ChildIdentifier& childIdentifier,
                                                                   bool movedOnly) {
  static const std::string byId = std::string(kOperationSelect) + "WHERE id = ?1";
  std::lock_guard lock(mutex_);
  KESTRO_CHECK(begin());
  Confirmed confirmed;
  // A lambda, so that a failure at any step reaches the single rollback after it.
  auto body = [&]() -> platform::Status {
    std::optional<Operation> op;
    {
      auto q = db_->query(byId.c_str());
      q.bind(1, id);
      if (q.step()) op = readOperation(q);
    }
    // The entry is already gone, so there is nothing to settle and `confirmed` stays empty.
    if (!op) return platform::ok();
    // Only the fields change. The entry keeps its id, and so its place in the journal, along with
    // its state and staged file.
    if (movedOnly) {
      KESTRO_CHECK(db_->query("UPDATE operations SET fields = ?2 WHERE id = ?1")
                       .bind(1, id)
                       .bind(2, static_cast<std::int64_t>(kContentsField))
                       .run());
    } else {
      KESTRO_CHECK(db_->query("DELETE FROM operations WHERE id = ?1").bind(1, id).run());
    }
    // An enumeration asked for before this point may still report the old state. Noting the
    // identifiers makes writtenSince() hold it off, so a listing does not bring back an item just
    // deleted.
    noteWritten(op->identifier);
    if (answer) noteWritten(answer->identifier);
    if (op->kind == OperationKind::kDelete || !answer) return platform::ok();
    auto record = readOne(kByInode, n(op->inode), nullptr);
    if (!record) {
      // Deleted while on its way: the delete that followed needs the
      // identifier and the version the service just made (else the service
      // takes the item for changed by someone else, and keeps it).
      return db_->query("UPDATE operations SET identifier = ?2, base_version = ?4 WHERE inode = ?1 AND kind = ?3")
          .bind(1, n(op->inode))
          .bind(2, answer->identifier)
          .bind(3, static_cast<std::int64_t>(OperationKind::kDelete))
          .bind(4, answer->contentVersion)
          .run();
    }
    const std::string oldIdentifier = record->item.identifier;
    // The row's identifier can differ from the one in the entry: a create's entry holds none,
    // while the row has a provisional one.
    noteWritten(oldIdentifier);
    if (oldIdentifier != answer->identifier) {
      // A row a listing made for the new identifier meanwhile is this item.
      if (auto ghost = readOne(kByIdentifier, 0, &answer->identifier); ghost && ghost->inode != record->inode) {
        // Removed before the UPDATE below gives this row the same identifier.
        StoreChanges ignored;
        KESTRO_CHECK(removeTree(ghost->inode, ignored));
      }
      // Items below a folder may have identifiers built on the folder's own, so they change with
      // it. A folder that was provisional until now had no identifier of the service's to
      // translate from.
      if (record->item.isDirectory && !isProvisional(oldIdentifier)) {
        // Collected in full before any row is updated, so the recursive query is not walking the
        // table while it changes. The walk starts at the folder's children; the folder's own row
        // is updated further down.
        std::vector<std::pair<std::int64_t, std::string>> below;
        {
          auto q = db_->query(
              "WITH RECURSIVE tree(inode) AS (SELECT inode FROM items WHERE parent = ?1 UNION ALL SELECT "
              "items.inode FROM items JOIN tree ON items.parent = tree.inode) SELECT items.inode, items.identifier "
              "FROM tree JOIN items USING (inode)");
          q.bind(1, n(record->inode));
          while (q.step()) below.emplace_back(q.integer(0), q.text(1));
        }
        for (const auto& [inode, identifier] : below) {
          // Made here and not confirmed yet: these get an identifier from their own create.
          if (isProvisional(identifier)) continue;
          KESTRO_CHECK(db_->query("UPDATE items SET identifier = ?2 WHERE inode = ?1")
                           .bind(1, inode)
                           .bind(2, childIdentifier(oldIdentifier, answer->identifier, identifier))
                           .run());
        }
      }
    }
    // The confirmed entry was deleted above, so only other entries can match. With `movedOnly` it
    // is still there with its contents bit, and this comes out true.
    bool laterContents = false;
    {
      auto q = db_->query("SELECT 1 FROM operations WHERE inode = ?1 AND (fields & 1) != 0 LIMIT 1");
      q.bind(1, n(op->inode));
      laterContents = q.step();
    }
    // The file sent is current only if nothing newer exists. If s1 was sent and the item still
    // holds s1, it may become the cache. If the user wrote s2 meanwhile, the names differ and s2
    // stays staged.
    confirmed.stagedIsCurrent =
        !movedOnly && !record->staged.empty() && record->staged == op->stagedFile && !laterContents;
    // True when no local contents remain to be sent, so the service's size and time can be taken.
    // The second case is an item without staged contents, such as one that was only renamed.
    const bool clean = confirmed.stagedIsCurrent || (record->staged.empty() && !movedOnly);
    // A conflict put the service's version in place of the bytes sent: the
    // local time, that of those bytes, does not hold over it.
    if (op->stagedFile.empty() || !record->staged.empty())
      KESTRO_CHECK(carryLocalModified(*record, answer->contentVersion));
    // Identifier and versions are taken even when newer local contents wait, so the next modify
    // starts from the version the service just made. Size, time and staged file then stay local. A
    // folder keeps its own size in either case.
    KESTRO_CHECK(db_->query("UPDATE items SET identifier = ?2, content_version = ?3, metadata_version = ?4, "
                            "capabilities = ?5, size = ?6, modified = ?7, staged = ?8 WHERE inode = ?1")
                     .bind(1, n(record->inode))
                     .bind(2, answer->identifier)
                     .bind(3, answer->contentVersion)
                     .bind(4, answer->metadataVersion)
                     .bind(5, static_cast<std::int64_t>(answer->capabilities))
                     .bind(6, clean && !record->item.isDirectory ? answer->size : record->item.size)
                     .bind(7, clean ? answer->modified : record->item.modified)
                     .bind(8, clean ? std::string() : record->staged)
                     .run());
    // Read again so the caller gets the new identifier and versions together with any local time
    // carried over.
    confirmed.record = readOne(kByInode, n(record->inode), nullptr);
    return platform::ok();
  };
  if (auto status = body(); !status) {
    rollback();
    return platform::fail(status.error());
  }
  KESTRO_CHECK(commit());
  return confirmed;
}

// The entry keeps its id, and with it its place in the journal. An id that is no longer there
// changes nothing and still succeeds.
platform::Status ItemStore::turnIntoCreate(std::int64_t id) {
  std::lock_guard lock(mutex_);
  KESTRO_CHECK(begin());
  auto body = [&]() -> platform::Status {
    auto q = db_->query("SELECT inode FROM operations WHERE id = ?1");
    q.bind(1, id);
    if (!q.step()) return platform::ok();
    const std::int64_t inode = q.integer(0);
    // A fresh provisional identifier marks the item as unknown to the service, so a later
    // journalDelete can drop the create without sending a delete.
    KESTRO_CHECK(db_->query("UPDATE items SET identifier = ?2, content_version = '', metadata_version = '' "
                            "WHERE inode = ?1")
                     .bind(1, inode)
                     .bind(2, provisionalIdentifier())
                     .run());
    // Both fields are set even if the modify was only a rename, since a create has to bring the
    // contents too. The time of the next try is left as it was.
    return db_
        ->query(
            "UPDATE operations SET kind = ?2, fields = ?3, identifier = '', base_version = '', state = ?4, "
            "attempts = 0 WHERE id = ?1")
        .bind(1, id)
        .bind(2, static_cast<std::int64_t>(OperationKind::kCreate))
        .bind(3, static_cast<std::int64_t>(kContentsField | kLocationField))
        .bind(4, static_cast<std::int64_t>(OperationState::kQueued))
        .run();
  };
  if (auto status = body(); !status) {
    rollback();
    return status;
  }
  return commit();
}

// Call it before sending starts: it also queues entries marked as being sent, whose outcome is
// unknown after a restart. MIN only shortens waits: at 3000, a next try of 5000 becomes 3000, and
// one of 1000 stays.
platform::Status ItemStore::reviveOperations(std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  return db_->query("UPDATE operations SET state = ?1, next_try = MIN(next_try, ?2) WHERE state != ?3")
      .bind(1, static_cast<std::int64_t>(OperationState::kQueued))
      .bind(2, nowMs)
      .bind(3, static_cast<std::int64_t>(OperationState::kFailed))
      .run();
}

// Goes by the item rows alone. Contents whose item is gone are found through strandedEdits()
// instead.
std::vector<ItemRecord> ItemStore::stagedItems() {
  static const std::string sql = std::string(ITEM_SELECT) + "WHERE staged != '' ORDER BY inode";
  std::lock_guard lock(mutex_);
  std::vector<ItemRecord> out;
  auto q = db_->query(sql.c_str());
  while (q.step()) out.push_back(readItemRecord(q));
  return out;
}

// Three places can name a file: the item's current contents, the bytes an entry was claimed with,
// and stranded edits. While s1 is being sent and the user has written s2, both are listed. UNION
// drops repeats, so a file named twice comes back once.
std::vector<std::string> ItemStore::stagedFiles() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto q = db_->query(
      "SELECT staged FROM items WHERE staged != '' UNION SELECT staged_file FROM operations WHERE staged_file != '' "
      "UNION SELECT staged FROM stranded");
  while (q.step()) out.push_back(q.text(0));
  return out;
}

// Reading does not remove anything. A stranded edit is returned again, after a restart too, until
// forgetStranded is called for it.
std::vector<ItemStore::StrandedEdit> ItemStore::strandedEdits() {
  std::lock_guard lock(mutex_);
  std::vector<StrandedEdit> out;
  auto q = db_->query("SELECT staged, drive_path FROM stranded ORDER BY drive_path");
  while (q.step()) out.push_back({q.text(0), q.text(1)});
  return out;
}

// Call it only once the file has been put away. After this, stagedFiles() no longer names the file
// unless an item or entry still does.
platform::Status ItemStore::forgetStranded(const std::string& stagedFile) {
  std::lock_guard lock(mutex_);
  return db_->query("DELETE FROM stranded WHERE staged = ?1").bind(1, stagedFile).run();
}

}  // namespace fpd
