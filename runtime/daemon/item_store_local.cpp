// What this computer keeps of an item beyond the service's attributes: its
// local modification time and permission bits (see LocalAttributes).
#include "item_store.h"
#include "item_store_sql.h"
#include "sqlite_database.h"

namespace fpd {

namespace {

// SQLite integers are signed 64-bit, so an inode is bound as the signed value of the same bits:
// one above the signed range becomes a negative key, and every lookup has to cast the same way to
// find it.
std::int64_t n(std::uint64_t value) { return static_cast<std::int64_t>(value); }

}  // namespace

// Selecting from items means an unknown inode writes no row, and the base is the content version
// held at that very moment, so time and base cannot disagree. An existing row keeps its mode. The
// WHERE also serves the parser: without one, SQLite would read ON CONFLICT after a SELECT as a
// join condition.
platform::Status writeLocalModified(SqliteDatabase& db, std::uint64_t inode, std::int64_t modifiedNs) {
  return db
      .query(
          "INSERT INTO local_attributes (inode, modified_ns, modified_base) "
          "SELECT inode, ?2, content_version FROM items WHERE inode = ?1 "
          "ON CONFLICT(inode) DO UPDATE SET modified_ns = excluded.modified_ns, modified_base = excluded.modified_base")
      .bind(1, n(inode))
      .bind(2, modifiedNs)
      .run();
}

// Names only the mode column on conflict, so a time and base set earlier survive a chmod. The bits
// are stored as given; nothing here masks them.
platform::Status writeLocalMode(SqliteDatabase& db, std::uint64_t inode, std::uint32_t mode) {
  return db
      .query(
          "INSERT INTO local_attributes (inode, mode) SELECT inode, ?2 FROM items WHERE inode = ?1 "
          "ON CONFLICT(inode) DO UPDATE SET mode = excluded.mode")
      .bind(1, n(inode))
      .bind(2, static_cast<std::int64_t>(mode))
      .run();
}

platform::Status ItemStore::setLocalModified(std::uint64_t inode, std::int64_t modifiedNs) {
  std::lock_guard lock(mutex_);
  return writeLocalModified(*db_, inode, modifiedNs);
}

platform::Status ItemStore::setLocalMode(std::uint64_t inode, std::uint32_t mode) {
  std::lock_guard lock(mutex_);
  return writeLocalMode(*db_, inode, mode);
}

platform::Status ItemStore::advanceFolderTimes(const std::vector<std::uint64_t>& folders, std::int64_t modifiedNs) {
  // Returns before taking the lock, so a call with no folders opens no transaction.
  if (folders.empty()) return platform::ok();
  std::lock_guard lock(mutex_);
  KESTRO_CHECK(begin());
  for (const auto folder : folders) {
    // Times only move forward: a folder at 500 given 300 stays at 500. Folders without a local
    // time are skipped, so none gains one here.
    auto status = db_->query(
                         "UPDATE local_attributes SET modified_ns = MAX(modified_ns, ?2) "
                         "WHERE inode = ?1 AND modified_ns IS NOT NULL")
                      .bind(1, n(folder))
                      .bind(2, modifiedNs)
                      .run();
    // The first failure undoes the folders already advanced, so either all of them move or none.
    if (!status) {
      rollback();
      return status;
    }
  }
  return commit();
}

platform::Status ItemStore::carryLocalModified(const ItemRecord& record, const std::string& newVersion) {
  if (!record.local.modifiedNs) return platform::ok();
  // With nothing staged, a base that differs from the current version marks a time that is already
  // stale. For example, base v1 over contents v2 must not be carried to v3, or the old time would
  // show again. Staged bytes are this computer's own, so their time is carried whatever the base.
  if (record.staged.empty() && record.local.modifiedBase != record.item.contentVersion) return platform::ok();
  return db_->query("UPDATE local_attributes SET modified_base = ?2 WHERE inode = ?1")
      .bind(1, n(record.inode))
      .bind(2, newVersion)
      .run();
}

// Takes no lock, unlike the store's own setter: the shared SQL needs the store's lock already held
// while an edit runs.
platform::Status ItemStore::Edit::setLocalModified(std::uint64_t inode, std::int64_t modifiedNs) {
  return writeLocalModified(*store_.db_, inode, modifiedNs);
}

platform::Status ItemStore::Edit::setLocalMode(std::uint64_t inode, std::uint32_t mode) {
  return writeLocalMode(*store_.db_, inode, mode);
}

}  // namespace fpd
