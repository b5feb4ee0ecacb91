#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fpd {

// One prepared statement, bound and stepped by its owner; reset on destruction
// of the Query that used it, so the prepared form is reused.
class Query {
 public:
  explicit Query(sqlite3_stmt* statement) : statement_(statement) {}
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int index, std::int64_t value);
  Query& bind(int index, std::string_view value);
  Query& bindNull(int index);
  // True while a row is available; false at the end. Errors end the rows and
  // are reported by failed().
  bool step();
  // Runs a statement that returns no rows.
  platform::Status run();
  bool failed() const { return failed_; }

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  bool isNull(int column) const;

 private:
  sqlite3_stmt* statement_;
  bool failed_ = false;
};

// A SQLite database file in WAL mode with a cache of prepared statements.
// REQUIRES: external synchronization (the item store's lock).
class SqliteDatabase {
 public:
  // Opens or creates the file (owner-only), WAL journal, normal sync: a
  // commit is in the kernel when it returns, so it survives the process being
  // killed, and reaches the disk with the file system's own writeback, as a
  // local file does. syncToDisk() is for the moments that must survive a
  // power cut too (a program's fsync).
  static platform::Result<std::unique_ptr<SqliteDatabase>> open(const std::string& path);
  // Every commit so far is on disk: the write-ahead log, the file and the
  // folder holding them synced.
  platform::Status syncToDisk();
  ~SqliteDatabase();

  // Runs one or more statements without results.
  platform::Status execute(const char* sql);
  // The statement for `sql` (prepared once; `sql` must outlive the database,
  // a string literal). A statement that does not compile aborts: it is a bug.
  Query query(const char* sql);
  std::int64_t lastInsertRowId() const;
  int changes() const;
  platform::Error lastError() const;

 private:
  SqliteDatabase(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace fpd
