/*
 * Compiles one SQL statement, binds arguments to it, steps it and reads its columns. Each step
 * that yields a row first makes sure the name table matches the current preparation, which is why
 * column lookups need a successful step before them. Bound text and blobs stay in the caller's
 * memory until the reset, which also readies the statement for another run. SQLite failures met
 * while preparing, binding or stepping become errors that carry the SQL text and, for file
 * failures, the errno beneath.
 */
#include "Varnel/platform/sqlite/sqlite_statement.h"

#include <sqlite3.h>

#include <utility>

#include "Varnel/platform/base/cleanup.h"
#include "Varnel/platform/sqlite/database_error.h"

namespace varnel {
namespace {

// Throws when `tail` (what follows the first statement of some SQL text) holds another statement.
void refuseSecondStatement(sqlite3* connection, const char* tail, const std::string& sql) {
  sqlite3_stmt* next = nullptr;
  // White space or a comment compiles to SQLITE_OK with a null statement and is accepted. A tail
  // that fails to compile is refused just like a second statement.
  int code = sqlite3_prepare_v2(connection, tail, -1, &next, nullptr);
  sqlite3_finalize(next);
  if (code != SQLITE_OK || next != nullptr) {
    throw DatabaseError(SQLITE_MISUSE, "SQL text holds more than one statement", sql);
  }
}

// The errno of the file call that failed beneath the error `code` of `connection`, or 0. SQLite
// hands it on as the connection's own for some failures only; it always keeps it with the file
// that failed: the write-ahead log (or journal) a transaction writes, or the database itself.
int failedCallErrno(sqlite3* connection, int code) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  const int primary = code & 0xff;
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return 0;
  int number = sqlite3_system_errno(connection);
  if (number != 0) return number;
  sqlite3_file* log = nullptr;
  // A file whose pMethods is null is not open, and calling through it would crash. The database
  // file is asked only when the log gave no errno.
  if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK &&
      log != nullptr && log->pMethods != nullptr) {
    log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &number);
  }
  if (number == 0) sqlite3_file_control(connection, "main", SQLITE_FCNTL_LAST_ERRNO, &number);
  return number;
}

// The error SQLite reports on `connection` as `code`, with the errno beneath it.
DatabaseError lastError(sqlite3* connection, int code, const std::string& sql) {
  return DatabaseError(code, sqlite3_errmsg(connection), sql, failedCallErrno(connection, code));
}

}  // namespace

SqliteStatement::SqliteStatement(sqlite3* connection, std::string_view sql) : sql_(sql) {
  const char* tail = nullptr;
  // The length counts the terminating zero. `tail` will point into `sql_`, so the member is
  // compiled rather than the caller's view, which need not end in a zero.
  int code = sqlite3_prepare_v3(connection, sql_.c_str(), static_cast<int>(sql_.size()) + 1,
                                SQLITE_PREPARE_PERSISTENT, &statement_, &tail);
  if (code != SQLITE_OK) throw lastError(connection, sqlite3_extended_errcode(connection), sql_);
  // Empty or comment-only SQL prepares without an error but leaves a null statement.
  if (statement_ == nullptr) {
    throw DatabaseError(SQLITE_MISUSE, "SQL text holds no statement", sql_);
  }
  if (tail != nullptr && *tail != '\0') {
    // A constructor that throws never reaches the destructor, so the prepared statement has to be
    // finalized here.
    Cleanup finalizeOnFailure([this] { sqlite3_finalize(statement_); });
    refuseSecondStatement(connection, tail, sql_);
    std::move(finalizeOnFailure).cancel();
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

// The recorded preparation count moves along with the handle it was read from. The source keeps a
// null handle, which its destructor may finalize without effect.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      sql_(std::move(other.sql_)),
      indexedPreparation_(std::exchange(other.indexedPreparation_, -1)),
      columnIndexes_(std::move(other.columnIndexes_)),
      columns_(std::move(other.columns_)),
      lastFound_(std::exchange(other.lastFound_, -1)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    sql_ = std::move(other.sql_);
    indexedPreparation_ = std::exchange(other.indexedPreparation_, -1);
    columnIndexes_ = std::move(other.columnIndexes_);
    columns_ = std::move(other.columns_);
    lastFound_ = std::exchange(other.lastFound_, -1);
  }
  return *this;
}

void SqliteStatement::bind(const Arguments& arguments) {
  // This is the highest parameter number, not the number of placeholders: "?3" alone expects three
  // arguments.
  int expected = sqlite3_bind_parameter_count(statement_);
  if (static_cast<int>(arguments.size()) != expected) {
    throw DatabaseError(SQLITE_RANGE,
                        "statement takes " + std::to_string(expected) + " arguments, " +
                            std::to_string(arguments.size()) + " given",
                        sql_);
  }
  for (int i = 0; i < expected; ++i) {
    const DatabaseValue& value = arguments[i];
    int index = i + 1;
    int code = SQLITE_OK;
    switch (value.type()) {
      case DatabaseValue::Type::null:
        code = sqlite3_bind_null(statement_, index);
        break;
      case DatabaseValue::Type::integer:
        code = sqlite3_bind_int64(statement_, index, *value.integer());
        break;
      case DatabaseValue::Type::real:
        code = sqlite3_bind_double(statement_, index, *value.real());
        break;
      case DatabaseValue::Type::text:
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text.
        code = sqlite3_bind_text64(statement_, index, value.text()->data(), value.text()->size(),
                                   SQLITE_STATIC, SQLITE_UTF8);
        break;
      case DatabaseValue::Type::blob:
        // A null data pointer would bind NULL, so an empty blob is bound as a zero-length blob.
        code = value.blob()->empty() ? sqlite3_bind_zeroblob(statement_, index, 0)
                                     : sqlite3_bind_blob64(statement_, index, value.blob()->data(),
                                                           value.blob()->size(), SQLITE_STATIC);
        break;
    }
    if (code != SQLITE_OK) throwLastError(code);
  }
}

bool SqliteStatement::step() {
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) {
    // Checked after the step because sqlite3_step itself may prepare the statement again. The
    // initial -1 differs from a count of 0, so the first row builds the table.
    if (indexedPreparation_ != preparations()) indexColumns();
    return true;
  }
  if (code == SQLITE_DONE) return false;
  throwLastError(code);
}

void SqliteStatement::reset() noexcept {
  // The result is ignored because it repeats the failure of the last step, which `step()` has
  // already thrown. A reset alone keeps the bindings, so they are cleared separately before the
  // caller's memory goes away.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

int SqliteStatement::preparations() const noexcept {
  // The final 0 reads the counter without setting it back to zero.
  return sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_REPREPARE, 0);
}

int SqliteStatement::columnIndex(std::string_view name) const {
  const auto count = static_cast<int>(columns_.size());
  // From -1 or from the last column the guess wraps to 0; with no columns, 0 < 0 fails below and
  // the table is searched.
  const int guess = lastFound_ + 1 < count ? lastFound_ + 1 : 0;
  // With columns id, name, id, a lookup of "id" after "name" guesses 2, which is not the first of
  // its name, so the table answers 0.
  if (guess < count && columns_[guess].firstOfName && columns_[guess].name == name) {
    return lastFound_ = guess;
  }
  auto found = columnIndexes_.find(name);
  if (found == columnIndexes_.end()) return -1;
  return lastFound_ = found->second;
}

DatabaseValue SqliteStatement::columnValue(int index) const {
  switch (sqlite3_column_type(statement_, index)) {
    case SQLITE_INTEGER:
      return DatabaseValue(static_cast<std::int64_t>(sqlite3_column_int64(statement_, index)));
    case SQLITE_FLOAT:
      return DatabaseValue(sqlite3_column_double(statement_, index));
    case SQLITE_TEXT: {
      // The text is fetched before its length, so that the byte count is that of the UTF-8 form.
      // Passing the length keeps zero bytes inside the text.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
      return DatabaseValue(std::string(text, sqlite3_column_bytes(statement_, index)));
    }
    case SQLITE_BLOB: {
      // A zero-length blob comes back as a null pointer with 0 bytes, which makes an empty range.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
      return DatabaseValue(Bytes(data, data + sqlite3_column_bytes(statement_, index)));
    }
    default:
      return DatabaseValue();
  }
}

std::optional<std::string_view> SqliteStatement::columnText(int index) const {
  // The type is tested first because sqlite3_column_text would convert a number to text.
  if (sqlite3_column_type(statement_, index) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
}

void SqliteStatement::indexColumns() {
  columnIndexes_.clear();
  columns_.clear();
  int count = sqlite3_column_count(statement_);
  for (int i = 0; i < count; ++i) {
    // The first column of a name wins, as in "SELECT nodes.*, other.id": the table's own column.
    std::string name = sqlite3_column_name(statement_, i);
    // `emplace` leaves an existing entry alone and returns false, which marks the later column as
    // a duplicate.
    bool first = columnIndexes_.emplace(name, i).second;
    columns_.push_back({std::move(name), first});
  }
  lastFound_ = -1;
  // Recorded last: if building the table throws, the old count stays and the next row builds it
  // again.
  indexedPreparation_ = preparations();
}

// The message is read from the connection, so this must run before another call there replaces it.
void SqliteStatement::throwLastError(int code) const {
  // With extended result codes on, `code` is already the extended code.
  throw lastError(sqlite3_db_handle(statement_), code, sql_);
}

}  // namespace varnel
