// Varnel/platform/sqlite/database.h
//
// The database: the handle on one SQLite database file through which all reads and writes go. It
// keeps one writer connection and a small pool of reader connections on the file, in
// write-ahead-log mode (readers see a snapshot while one writer writes; other processes may use the
// same file at the same time), with foreign keys on and a busy time-out of 10 seconds on every
// connection.
//
//   Database database("/path/drive.sqlite");
//   auto count = database.read([](Transaction& tx) {
//     return tx.fetchOne("SELECT count(*) AS n FROM nodes", {},
//                        [](const Row& row) { return row.get<std::int64_t>("n"); });
//   });
//   database.write([&](Transaction& tx) { insertNode(tx, node); });

#ifndef VARNEL_PLATFORM_SQLITE_DATABASE_H_
#define VARNEL_PLATFORM_SQLITE_DATABASE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/sqlite/sqlite_connection.h"
#include "Varnel/platform/sqlite/transaction.h"

namespace varnel {

struct DatabaseConfiguration {
  // Most reader connections open at once (at least 1); a read waits for one when all are busy.
  std::size_t maximumReaderCount = 4;
  // How long a statement waits for a lock that another connection or process holds before it
  // fails with SQLITE_BUSY. Applies to the writer and to every reader.
  std::chrono::milliseconds busyTimeout{10'000};
  // PRAGMA foreign_keys on every connection.
  bool foreignKeys = true;
};

// Thread-safe: any number of threads may call `read` and `write` at the same time. Reads run
// concurrently on the reader connections; writes run one at a time on the writer connection (a
// write waits for the one before it in this process; between processes SQLite's file locks decide,
// with the busy time-out). The pool's state is guarded by a mutex that is held only to hand
// connections out and take them back, never while SQLite runs.
//
// The read and write functions must not call `read` or `write` of the same database on the same
// thread (that would wait for itself or see another snapshot); such a call throws
// std::logic_error. Work that belongs together runs in one transaction through one `Transaction&`.
class Database final {
 public:
  // Opens `path`, creating the file when it does not exist (its folder must exist), and switches
  // it to write-ahead-log mode (waiting up to the busy time-out while another process is setting
  // up the same file). Reader connections are opened when reads first need them. Throws
  // DatabaseError when the file cannot be opened, is not a database, or cannot use the
  // write-ahead log, and, before anything is made beside the file, when this process cannot
  // write the file or its folder (see SqliteConnection); throws std::invalid_argument when
  // `configuration` allows no reader. `path` is taken exactly as given (no URI).
  explicit Database(std::filesystem::path path, DatabaseConfiguration configuration = {});

  // Closes every connection. REQUIRES: no `read` or `write` is running.
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // Runs `function(Transaction&)` inside a read transaction on a reader connection and returns
  // its result. The transaction is deferred: it takes its snapshot at its first statement and
  // sees that snapshot, unchanged by any writer, until it ends. Statements that write fail with
  // SQLITE_READONLY. Any exception from `function` ends the transaction and passes to the caller
  // unchanged; SQLite's failures are thrown as DatabaseError.
  template <typename Function>
  auto read(Function&& function) -> std::invoke_result_t<Function&, Transaction&> {
    ConnectionLease lease = acquireReader();
    return run(lease, Transaction::Kind::read, function);
  }

  // What a committed write survives.
  enum class Durability {
    // Any crash, also of the system, and a power loss: the commit returns once the log is on disk
    // (SQLite's synchronous level as the connection has it, FULL by default).
    full,
    // A crash of the process, but not necessarily one of the system: the commit does not wait for
    // the disk (synchronous NORMAL), and a crash of the system or a power loss may roll back the
    // last such commits; the database stays consistent. For bookkeeping of data that is itself
    // not flushed to disk, where waiting for the disk at every commit would cost more than the
    // work.
    processCrash,
  };

  // Runs `function(Transaction&)` inside a write transaction on the writer connection and returns
  // its result once the transaction is committed with `durability`. The transaction begins with
  // BEGIN IMMEDIATE, so it holds the file's write lock from its start: a read followed by a write
  // inside it can never fail for a snapshot that another process changed in between. When another
  // process holds the write lock, the begin waits up to the busy time-out and then throws
  // DatabaseError with SQLITE_BUSY. Any exception from `function` (or a failed commit) rolls the
  // transaction back, so nothing of it is written, and passes to the caller unchanged. Later
  // writes commit with their own durability.
  template <typename Function>
  auto write(Function&& function, Durability durability = Durability::full)
      -> std::invoke_result_t<Function&, Transaction&> {
    ConnectionLease lease = acquireWriter();
    const SyncLevel level(lease, durability);  // ends before the lease gives the connection back
    return run(lease, Transaction::Kind::write, function);
  }

  // Makes every write committed to the file so far, with either durability and by any process,
  // survive a crash of the system and a power loss: flushes the write-ahead log to the disk. For
  // callers that commit with Durability::processCrash and promise more at moments of their own
  // (a file's fsync). Waits for a write of this process that is running; a write of another
  // process goes on meanwhile. Throws DatabaseError when the flush fails, and std::logic_error
  // inside a transaction of this database on the same thread.
  void sync();

 private:
  // One connection handed out to one transaction; gives it back when destroyed.
  class ConnectionLease final {
   public:
    ConnectionLease(Database& database, Transaction::Kind kind,
                    std::unique_ptr<SqliteConnection> connection);
    ~ConnectionLease();
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    SqliteConnection& connection() const noexcept { return *connection_; }
    // Closes the connection instead of giving it back (the next lease opens a fresh one).
    // REQUIRES: `connection()` is not used afterwards.
    void discard() noexcept { connection_.reset(); }

    // Whether this thread holds a lease of `database`.
    static bool heldOnThisThread(const Database& database) noexcept;

   private:
    Database& database_;
    Transaction::Kind kind_;
    std::unique_ptr<SqliteConnection> connection_;
    // The lease this thread took before this one (the thread's leases form a list through a plain
    // thread-local pointer, which, unlike a container, is never destroyed before static objects
    // that may still use a database at exit).
    ConnectionLease* earlier_ = nullptr;
    // The newest lease this thread holds; the others follow through `earlier_`.
    static thread_local ConnectionLease* newestOnThisThread_;
  };

  // The writer's synchronous level for one transaction: lowered to NORMAL for
  // Durability::processCrash (unless it is that low already), and set back when the transaction
  // has ended. A connection whose level cannot be set back is discarded, never reused. SQLite
  // allows the change only outside a transaction.
  class SyncLevel final {
   public:
    SyncLevel(ConnectionLease& lease, Durability durability);
    ~SyncLevel();
    SyncLevel(const SyncLevel&) = delete;
    SyncLevel& operator=(const SyncLevel&) = delete;

   private:
    ConnectionLease& lease_;
    std::int64_t restored_ = -1;  // the level to set back; -1 when nothing was changed
  };

  template <typename Function>
  static auto run(ConnectionLease& lease, Transaction::Kind kind, Function& function)
      -> std::invoke_result_t<Function&, Transaction&> {
    using Result = std::invoke_result_t<Function&, Transaction&>;
    static_assert(!std::is_reference_v<Result>, "a transaction function must return a value");
    SqliteConnection& connection = lease.connection();
    Transaction transaction(connection, kind);
    begin(connection, kind);
    try {
      if constexpr (std::is_void_v<Result>) {
        function(transaction);
        commit(connection);
      } else {
        Result result = function(transaction);
        commit(connection);
        return result;
      }
    } catch (...) {
      rollback(connection);
      throw;
    }
  }

  static void begin(SqliteConnection& connection, Transaction::Kind kind);
  static void commit(SqliteConnection& connection);
  static void rollback(SqliteConnection& connection) noexcept;

  SqliteConnection::Options connectionOptions(bool reader) const;
  ConnectionLease acquireWriter();
  ConnectionLease acquireReader();
  void giveBack(Transaction::Kind kind, std::unique_ptr<SqliteConnection> connection) noexcept;
  // Throws std::logic_error when this thread is inside a transaction of this database.
  void refuseNestedUse() const;

  // Constant after construction.
  const std::filesystem::path path_;
  const DatabaseConfiguration configuration_;

  // The writer is declared before the readers so that the readers close first and the writer,
  // closing last, checkpoints the log.
  Mutex mutex_;
  std::condition_variable_any writerReturned_;
  std::condition_variable_any readerReturned_;
  // Null while handed out, or after it was dropped.
  std::unique_ptr<SqliteConnection> writer_ GUARDED_BY(mutex_);
  bool writerHandedOut_ GUARDED_BY(mutex_) = false;
  std::vector<std::unique_ptr<SqliteConnection>> idleReaders_ GUARDED_BY(mutex_);
  std::size_t openReaderCount_ GUARDED_BY(mutex_) = 0;  // idle and handed out
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_DATABASE_H_
