#include "Varnel/platform/sqlite/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "Varnel/platform/base/cleanup.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/sqlite/database_error.h"

namespace varnel {
namespace {

// SQLite's synchronous level NORMAL: in write-ahead-log mode, a commit does not sync the log.
constexpr std::int64_t kSynchronousNormal = 1;

// Switches the file to write-ahead-log mode. Changing the journal mode of a new file takes an
// exclusive lock, for which SQLite may answer busy at once while another process sets up the same
// file; such answers are retried until `timeout` has passed.
void enableWriteAheadLog(SqliteConnection& connection, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Transaction statements(connection, Transaction::Kind::write);  // runs outside any transaction
  for (;;) {
    try {
      auto mode = statements.fetchOne("PRAGMA journal_mode = WAL", {}, [](const Row& row) {
        return row.get<std::string>("journal_mode");
      });
      if (mode != "wal") {
        throw DatabaseError(SQLITE_ERROR, "the database cannot use the write-ahead log (mode " +
                                              mode.value_or("unknown") + ")");
      }
      return;
    } catch (const DatabaseError& error) {
      if (error.resultCode() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

thread_local Database::ConnectionLease* Database::ConnectionLease::newestOnThisThread_ = nullptr;

Database::ConnectionLease::ConnectionLease(Database& database, Transaction::Kind kind,
                                           std::unique_ptr<SqliteConnection> connection)
    : database_(database),
      kind_(kind),
      connection_(std::move(connection)),
      earlier_(newestOnThisThread_) {
  newestOnThisThread_ = this;
}

Database::ConnectionLease::~ConnectionLease() {
  for (ConnectionLease** link = &newestOnThisThread_; *link != nullptr; link = &(*link)->earlier_) {
    if (*link == this) {
      *link = earlier_;
      break;
    }
  }
  database_.giveBack(kind_, std::move(connection_));
}

bool Database::ConnectionLease::heldOnThisThread(const Database& database) noexcept {
  for (const ConnectionLease* lease = newestOnThisThread_; lease != nullptr;
       lease = lease->earlier_) {
    if (&lease->database_ == &database) return true;
  }
  return false;
}

Database::Database(std::filesystem::path path, DatabaseConfiguration configuration)
    : path_(std::move(path)), configuration_(configuration) {
  if (configuration_.maximumReaderCount == 0) {
    throw std::invalid_argument("a database needs at least one reader connection");
  }
  auto writer = std::make_unique<SqliteConnection>(path_, connectionOptions(false));
  enableWriteAheadLog(*writer, configuration_.busyTimeout);
  writer_ = std::move(writer);
}

Database::~Database() = default;

SqliteConnection::Options Database::connectionOptions(bool reader) const {
  SqliteConnection::Options options;
  options.queryOnly = reader;
  options.create = !reader;
  options.busyTimeout = configuration_.busyTimeout;
  options.foreignKeys = configuration_.foreignKeys;
  return options;
}

void Database::refuseNestedUse() const {
  if (ConnectionLease::heldOnThisThread(*this)) {
    throw std::logic_error(
        "a database transaction function used its own database's read or write; run the work "
        "through the Transaction it was given");
  }
}

Database::ConnectionLease Database::acquireWriter() {
  refuseNestedUse();
  std::unique_ptr<SqliteConnection> connection;
  {
    MutexLock lock(mutex_);
    writerReturned_.wait(lock, [&]() REQUIRES(mutex_) { return !writerHandedOut_; });
    writerHandedOut_ = true;
    connection = std::move(writer_);
  }
  if (!connection) {
    // The writer was dropped after a transaction it could not end; open a fresh one.
    Cleanup giveBackOnFailure([this] { giveBack(Transaction::Kind::write, nullptr); });
    connection = std::make_unique<SqliteConnection>(path_, connectionOptions(false));
    std::move(giveBackOnFailure).cancel();
  }
  return ConnectionLease(*this, Transaction::Kind::write, std::move(connection));
}

void Database::sync() {
  ConnectionLease lease = acquireWriter();
  lease.connection().syncLog();
}

Database::ConnectionLease Database::acquireReader() {
  refuseNestedUse();
  {
    MutexLock lock(mutex_);
    readerReturned_.wait(lock, [&]() REQUIRES(mutex_) {
      return !idleReaders_.empty() || openReaderCount_ < configuration_.maximumReaderCount;
    });
    if (!idleReaders_.empty()) {
      std::unique_ptr<SqliteConnection> connection = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      lock.unlock();
      return ConnectionLease(*this, Transaction::Kind::read, std::move(connection));
    }
    ++openReaderCount_;
  }
  Cleanup giveBackOnFailure([this] { giveBack(Transaction::Kind::read, nullptr); });
  auto connection = std::make_unique<SqliteConnection>(path_, connectionOptions(true));
  std::move(giveBackOnFailure).cancel();
  return ConnectionLease(*this, Transaction::Kind::read, std::move(connection));
}

void Database::giveBack(Transaction::Kind kind,
                        std::unique_ptr<SqliteConnection> connection) noexcept {
  // A connection still inside a transaction (its rollback failed) is closed, never reused.
  if (connection && connection->inTransaction()) connection.reset();
  MutexLock lock(mutex_);
  if (kind == Transaction::Kind::write) {
    writer_ = std::move(connection);
    writerHandedOut_ = false;
    writerReturned_.notify_one();
  } else {
    if (connection) {
      idleReaders_.push_back(std::move(connection));
    } else {
      --openReaderCount_;
    }
    readerReturned_.notify_one();
  }
}

Database::SyncLevel::SyncLevel(ConnectionLease& lease, Durability durability) : lease_(lease) {
  if (durability == Durability::full) return;
  Transaction statements(lease_.connection(), Transaction::Kind::write);  // outside any transaction
  const std::int64_t level =
      statements
          .fetchOne("PRAGMA synchronous", {},
                    [](const Row& row) { return row.get<std::int64_t>("synchronous"); })
          .value_or(kSynchronousNormal);
  if (level <= kSynchronousNormal) return;
  lease_.connection().execute("PRAGMA synchronous = NORMAL");
  restored_ = level;
}

Database::SyncLevel::~SyncLevel() {
  if (restored_ < 0) return;
  try {
    lease_.connection().execute("PRAGMA synchronous = " + std::to_string(restored_));
  } catch (const DatabaseError&) {
    // Still inside a failed transaction, or SQLite refused: the next write must not commit
    // without waiting for the disk when it asks to.
    lease_.discard();
  }
}

void Database::begin(SqliteConnection& connection, Transaction::Kind kind) {
  connection.execute(kind == Transaction::Kind::write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

void Database::commit(SqliteConnection& connection) { connection.execute("COMMIT"); }

void Database::rollback(SqliteConnection& connection) noexcept {
  if (!connection.inTransaction())
    return;  // SQLite already rolled back (for example on a full disk)
  try {
    connection.execute("ROLLBACK");
  } catch (const DatabaseError&) {
    // The connection stays inside the transaction; `giveBack` closes it.
  }
}

}  // namespace varnel
