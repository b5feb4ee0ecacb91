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
  // Opens or creates the file (owner-only), WAL journal, full sync: every
  // commit is on disk when it returns, since the journal of local changes
  // commits with the item rows and a close() that returned must survive a
  // crash or a power cut (one fsync of the WAL per commit; the database file
  // itself is synced only at checkpoints).
  static platform::Result<std::unique_ptr<SqliteDatabase>> open(const std::string& path);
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
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace fpd
