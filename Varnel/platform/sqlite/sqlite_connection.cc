#include "Varnel/platform/sqlite/sqlite_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>

#include "Varnel/platform/base/cleanup.h"
#include "Varnel/platform/sqlite/database_error.h"

namespace varnel {

SqliteConnection::StatementLease::~StatementLease() {
  statement_->reset();
  if (inUse_ != nullptr) *inUse_ = false;
}

namespace {

// The name to give SQLite for `path`. SQLite reads a name that starts with "file:" as a URI and
// gives ":memory:" and "" meanings of their own; "./" in front of a relative path keeps it the
// same file and makes it none of those.
std::string fileName(const std::filesystem::path& path) {
  return path.is_relative() ? (std::filesystem::path(".") / path).string() : path.string();
}

// Throws DatabaseError unless this process can write the open database `path` and create its
// write-ahead log and shared-memory files beside it. Checked before the first statement, which is
// what would create those files.
void requireWritable(sqlite3* connection, const std::filesystem::path& path) {
  if (sqlite3_db_readonly(connection, "main") == 1) {
    throw DatabaseError(SQLITE_READONLY,
                        "the database file is read-only for this process (" + path.string() + ")");
  }
  std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) {
    throw DatabaseError(SQLITE_READONLY_DIRECTORY,
                        "the database's folder is read-only for this process, so its log cannot "
                        "be made beside it (" +
                            path.string() + ")");
  }
}

}  // namespace

SqliteConnection::SqliteConnection(const std::filesystem::path& path, const Options& options) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  int code = sqlite3_open_v2(fileName(path).c_str(), &connection_, flags, nullptr);
  if (code != SQLITE_OK) {
    std::string message = connection_ != nullptr ? sqlite3_errmsg(connection_) : "out of memory";
    sqlite3_close_v2(connection_);
    throw DatabaseError(code, message + " (" + path.string() + ")");
  }
  Cleanup closeOnFailure([this] { sqlite3_close_v2(connection_); });
  if (!options.queryOnly) requireWritable(connection_, path);
  configure(options);
  std::move(closeOnFailure).cancel();
}

SqliteConnection::~SqliteConnection() {
  cache_.clear();  // every statement is finalized before the connection closes
  sqlite3_close_v2(connection_);
}

void SqliteConnection::configure(const Options& options) {
  sqlite3_extended_result_codes(connection_, 1);
  sqlite3_busy_timeout(connection_, static_cast<int>(options.busyTimeout.count()));
  execute(options.foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  if (options.queryOnly) execute("PRAGMA query_only = ON");
}

SqliteConnection::StatementLease SqliteConnection::statement(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end()) {
    CacheEntry& entry = found->second;
    if (entry.inUse) return StatementLease(std::make_unique<SqliteStatement>(connection_, sql));
    entry.inUse = true;
    return StatementLease(*entry.statement, &entry.inUse);
  }
  auto statement = std::make_unique<SqliteStatement>(connection_, sql);
  if (cache_.size() >= kStatementCacheLimit) dropUnusedStatements();
  CacheEntry& entry = cache_[std::string(sql)];
  entry.statement = std::move(statement);
  entry.inUse = true;
  return StatementLease(*entry.statement, &entry.inUse);
}

void SqliteConnection::execute(std::string_view sql) {
  StatementLease lease = statement(sql);
  while (lease->step()) {
  }
}

std::int64_t SqliteConnection::changes() const noexcept { return sqlite3_changes64(connection_); }

std::int64_t SqliteConnection::totalChanges() const noexcept {
  return sqlite3_total_changes64(connection_);
}

std::int64_t SqliteConnection::lastInsertRowId() const noexcept {
  return sqlite3_last_insert_rowid(connection_);
}

bool SqliteConnection::inTransaction() const noexcept {
  return sqlite3_get_autocommit(connection_) == 0;
}

void SqliteConnection::syncLog() {
  auto logFile = [this] {
    sqlite3_file* file = nullptr;
    int code = sqlite3_file_control(connection_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file);
    if (code != SQLITE_OK) throw DatabaseError(code, "the log of the database cannot be reached");
    return file != nullptr && file->pMethods != nullptr ? file : nullptr;
  };
  sqlite3_file* log = logFile();
  if (log == nullptr) {
    // A connection opens the log with its first read of the database.
    execute("SELECT 1 FROM sqlite_schema LIMIT 1");
    log = logFile();
  }
  // In rollback-journal mode the pointer names the journal, which is open only inside a
  // transaction.
  if (log == nullptr) throw DatabaseError(SQLITE_ERROR, "the database has no write-ahead log");
  int code = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (code != SQLITE_OK) throw DatabaseError(code, "the log of the database could not be synced");
}

void SqliteConnection::dropUnusedStatements() noexcept {
  std::erase_if(cache_, [](const auto& item) { return !item.second.inUse; });
}

}  // namespace varnel
