/*
 * Wraps one SQLite connection. open() opens or creates the file and turns on write-ahead logging;
 * query() then hands out a Query over a prepared statement kept in statements_, which the caller
 * binds, steps and reads, and whose destructor readies the statement for its next use. Queries
 * borrow the connection and the statement, so they must be gone before the database is.
 */
#include "sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "daemon_log.h"
#include "durable_folder.h"

namespace fpd {

namespace {

// Reads the connection's latest error, so it has to run before another call on db replaces it. A
// null db means SQLite could not even allocate the connection.
platform::Error sqliteError(sqlite3* db, const std::string& what) {
  const char* message = db ? sqlite3_errmsg(db) : "out of memory";
  // A full disk is told as one (ENOSPC to the program), not as a fault.
  const bool full = db && sqlite3_errcode(db) == SQLITE_FULL;
  return platform::Error::cocoa(
      full ? platform::cocoa_error::kFileWriteOutOfSpace : platform::cocoa_error::kFileWriteUnknown,
      what + ": " + message);
}

}  // namespace

Query::~Query() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

Query& Query::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may end right after the call.
Query& Query::bind(int index, std::string_view value) {
  sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Query& Query::bindNull(int index) {
  sqlite3_bind_null(statement_, index);
  return *this;
}

// False means either no more rows or a failure; failed_ tells them apart, and run() turns it into
// an error.
bool Query::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    failed_ = true;
    logLine(std::string("item store: ") + sqlite3_errmsg(sqlite3_db_handle(statement_)));
  }
  return false;
}

platform::Status Query::run() {
  while (step()) {
  }
  if (failed_) return platform::fail(sqliteError(sqlite3_db_handle(statement_), "item store"));
  return platform::ok();
}

std::int64_t Query::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Query::text(int column) const {
  // The bytes are copied out because SQLite's pointer lasts only until the next step or reset.
  // NULL and empty text both come back as an empty string; isNull() tells them apart.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool Query::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

platform::Result<std::unique_ptr<SqliteDatabase>> SqliteDatabase::open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking of the connection, so callers must not use it, or its
  // queries, from two threads at once.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const mode_t old = ::umask(077);
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  ::umask(old);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and has to be closed.
    auto error = sqliteError(db, "cannot open " + path);
    sqlite3_close(db);
    return platform::fail(error);
  }
  std::unique_ptr<SqliteDatabase> database(new SqliteDatabase(db, path));
  KESTRO_CHECK(database->execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF;"));
  return database;
}

platform::Status SqliteDatabase::syncToDisk() {
  // Committed transactions live in the log until a checkpoint copies them
  // into the file; syncing both covers either place.
  for (const std::string& file : {path_ + "-wal", path_}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return platform::fail(platform::Error(platform::kPOSIXErrorDomain, errno, "cannot open " + file));
    }
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) return platform::fail(platform::Error(platform::kPOSIXErrorDomain, error, "cannot sync " + file));
  }
  // The log is made anew by each connection, and SQLite syncs its entry in
  // the folder only when it syncs the log itself, which a commit under
  // synchronous=NORMAL does not do.
  const auto slash = path_.rfind('/');
  // "/a/b.db" syncs "/a", "/b.db" syncs "/", and "b.db" syncs the current folder.
  return syncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash));
}

SqliteDatabase::~SqliteDatabase() {
  // Statements go first, because sqlite3_close() refuses a connection that still has unfinalized
  // ones.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

platform::Status SqliteDatabase::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "error";
    sqlite3_free(message);
    const bool full = sqlite3_errcode(db_) == SQLITE_FULL;
    return platform::fail(platform::Error::cocoa(
        full ? platform::cocoa_error::kFileWriteOutOfSpace : platform::cocoa_error::kFileWriteUnknown,
        "item store: " + text));
  }
  return platform::ok();
}

Query SqliteDatabase::query(const char* sql) {
  auto& statement = statements_[sql];
  // A null entry is one not prepared yet. SQL that cannot be prepared ends the process, so the
  // tables it names must exist before its first use.
  if (!statement && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
    logLine(std::string("item store: cannot prepare ") + sql + ": " + sqlite3_errmsg(db_));
    std::abort();
  }
  return Query(statement);
}

std::int64_t SqliteDatabase::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int SqliteDatabase::changes() const { return sqlite3_changes(db_); }
platform::Error SqliteDatabase::lastError() const { return sqliteError(db_, "item store"); }

}  // namespace fpd
