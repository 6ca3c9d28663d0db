// Varnel/platform/sqlite/database_error.h
//
// The database layer's error: every failure of the layer over SQLite reaches callers as one
// `DatabaseError`. Its kind tells what went wrong: SQLite refused a statement (with SQLite's
// extended result code and message, unchanged), a stored row could not become a record (decoding),
// a value could not be put into its stored form (encoding), or a whole-row update found no row with
// the record's key.

#ifndef VARNEL_PLATFORM_SQLITE_DATABASE_ERROR_H_
#define VARNEL_PLATFORM_SQLITE_DATABASE_ERROR_H_

#include <sqlite3.h>  // the result codes (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...) callers test

#include <exception>
#include <string>

namespace varnel {

// A value type: copyable; safe to read from any thread.
class DatabaseError final : public std::exception {
 public:
  enum class Kind {
    sqlite,          // SQLite returned an error code (busy, constraint, I/O, misuse, ...)
    decoding,        // a selected row or value cannot become the record or value asked for
    encoding,        // a value cannot be put into its stored form; nothing was written
    recordNotFound,  // an update of a whole record found no row with the record's key
  };

  // An error in SQLite's terms. `extendedResultCode` is SQLite's (extended) result code, for
  // example SQLITE_CONSTRAINT_UNIQUE; `message` is SQLite's message, kept unchanged; `sql` is the
  // statement that failed (SQL text only: values are always bound, so it holds none), or empty;
  // `systemErrno` is the errno of the file call that failed beneath SQLite, or 0.
  DatabaseError(int extendedResultCode, std::string message, std::string sql = {},
                int systemErrno = 0);

  // A row or value that cannot be read; `message` says which column and why.
  static DatabaseError decoding(std::string message);

  // A value that cannot be stored; `message` says which and why.
  static DatabaseError encoding(std::string message);

  // No row of `table` has the key described by `key` (for example "id = 7").
  static DatabaseError recordNotFound(const std::string& table, const std::string& key);

  Kind kind() const noexcept { return kind_; }

  // SQLite's primary result code (the low byte of the extended one), for example SQLITE_BUSY or
  // SQLITE_CONSTRAINT. 0 for the kinds other than `sqlite`.
  int resultCode() const noexcept { return extendedResultCode_ & 0xff; }

  // SQLite's extended result code, for example SQLITE_BUSY_SNAPSHOT. 0 for the other kinds.
  int extendedResultCode() const noexcept { return extendedResultCode_; }

  // SQLite's message for the `sqlite` kind, else the layer's own description.
  const std::string& message() const noexcept { return message_; }

  // The SQL text of the failing statement, when there was one.
  const std::string& sql() const noexcept { return sql_; }

  // The errno of the file call that failed beneath SQLite (an I/O error or a file that could not
  // be opened: EDQUOT for a write over quota, for instance); 0 when none is known. SQLite reports
  // a write that found no room on the disk as SQLITE_FULL without one.
  int systemErrno() const noexcept { return systemErrno_; }

  // One line with the kind, the code, the message and the statement.
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  DatabaseError(Kind kind, std::string message);

  Kind kind_;
  int extendedResultCode_ = 0;
  int systemErrno_ = 0;
  std::string message_;
  std::string sql_;
  std::string description_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_DATABASE_ERROR_H_
