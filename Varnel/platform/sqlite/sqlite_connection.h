// Varnel/platform/sqlite/sqlite_connection.h
//
// One connection of the database layer: owns one `sqlite3*` opened on a database file with the
// layer's settings (extended result codes, busy time-out, foreign keys, optionally query-only) and
// keeps a cache of its prepared statements, keyed by SQL text.

#ifndef VARNEL_PLATFORM_SQLITE_SQLITE_CONNECTION_H_
#define VARNEL_PLATFORM_SQLITE_SQLITE_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Varnel/platform/sqlite/sqlite_statement.h"

struct sqlite3;

namespace varnel {

// Not thread-safe: one thread uses a connection at a time (the database hands each connection to
// one transaction at a time). Not copyable or movable; closed by the destructor.
class SqliteConnection final {
 public:
  struct Options {
    // Refuse writes (PRAGMA query_only): for the reader connections of a database.
    bool queryOnly = false;
    // Create the file when it does not exist.
    bool create = true;
    // How long a statement waits for a lock held by another connection before SQLITE_BUSY.
    std::chrono::milliseconds busyTimeout{10'000};
    // PRAGMA foreign_keys.
    bool foreignKeys = true;
  };

  // Opens `path` (a plain file path, taken exactly as given: a relative one is relative to the
  // working folder, and no URI or special name such as ":memory:" is interpreted) with `options`.
  // Throws DatabaseError with SQLite's code when the file cannot be opened (no folder, no access)
  // or set up. A connection that is not query-only must be able to write: when this process
  // cannot write the file (SQLITE_READONLY) or its folder (SQLITE_READONLY_DIRECTORY), where the
  // log is made, it throws, naming the file, before anything is created beside the file.
  SqliteConnection(const std::filesystem::path& path, const Options& options);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Exclusive use of one prepared statement until the lease ends; the end resets the statement
  // and drops its bindings. Must not outlive its connection.
  class StatementLease final {
   public:
    StatementLease(SqliteStatement& statement, bool* inUse) noexcept
        : statement_(&statement), inUse_(inUse) {}
    explicit StatementLease(std::unique_ptr<SqliteStatement> owned) noexcept
        : statement_(owned.get()), owned_(std::move(owned)) {}
    ~StatementLease();
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;

    SqliteStatement& operator*() const noexcept { return *statement_; }
    SqliteStatement* operator->() const noexcept { return statement_; }

   private:
    SqliteStatement* statement_;
    bool* inUse_ = nullptr;                   // the cache entry's flag, for a cached statement
    std::unique_ptr<SqliteStatement> owned_;  // a statement prepared for this lease alone
  };

  // The cached statement for `sql`, prepared on first use. When that statement is already leased
  // (the same SQL runs inside a loop over its own rows), a separate one is prepared for this lease.
  // Throws DatabaseError when SQLite refuses `sql`.
  StatementLease statement(std::string_view sql);

  // Runs `sql`, which takes no arguments, to its end (rows it returns are ignored). Throws
  // DatabaseError.
  void execute(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE that ran on this connection.
  std::int64_t changes() const noexcept;

  // Rows changed on this connection since it was opened, counting rows changed by triggers.
  std::int64_t totalChanges() const noexcept;

  // Row id of the last successful INSERT on this connection.
  std::int64_t lastInsertRowId() const noexcept;

  // Whether a transaction is open on this connection.
  bool inTransaction() const noexcept;

  // Flushes the database's write-ahead log to the disk (fsync), so that every transaction
  // committed to it so far, by any connection of any process, survives a crash of the system or a
  // power loss. Commits that a checkpoint has already copied into the database file are on the
  // disk already: a checkpoint syncs the log before it copies and the file once it has copied
  // all. Opens the log first when this connection has not read the database yet. Throws
  // DatabaseError when the database has no write-ahead log or the sync fails.
  // REQUIRES: no transaction is open on this connection.
  void syncLog();

  // Most statements the cache keeps; beyond it, statements not in use are dropped.
  static constexpr std::size_t kStatementCacheLimit = 256;

 private:
  struct CacheEntry {
    std::unique_ptr<SqliteStatement> statement;
    bool inUse = false;
  };
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept {
      return std::hash<std::string_view>{}(sql);
    }
  };

  void configure(const Options& options);
  void dropUnusedStatements() noexcept;

  sqlite3* connection_ = nullptr;
  std::unordered_map<std::string, CacheEntry, SqlHash, std::equal_to<>> cache_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_SQLITE_CONNECTION_H_
