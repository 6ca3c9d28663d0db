// Varnel/platform/sqlite/sqlite_statement.h
//
// A prepared statement: owns one `sqlite3_stmt*`, binds parameters, steps through result rows and
// reads columns. Result columns are found by name; the name table is built at the first row and
// built again whenever SQLite has prepared the statement again (after a schema change, such as a
// migration appending a column), so such a statement is read correctly and one run many times does
// not pay for its names on every run.

#ifndef VARNEL_PLATFORM_SQLITE_SQLITE_STATEMENT_H_
#define VARNEL_PLATFORM_SQLITE_SQLITE_STATEMENT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Varnel/platform/sqlite/database_value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varnel {

// Move-only owner of one prepared statement, finalized by the destructor. Not thread-safe: it
// belongs to its connection, which one thread uses at a time.
class SqliteStatement final {
 public:
  // Prepares `sql` (exactly one statement; trailing white space and comments are allowed) on
  // `connection`, which must outlive the statement. Throws DatabaseError: SQLite's error for SQL
  // it refuses, SQLITE_MISUSE when `sql` holds more than one statement or none.
  SqliteStatement(sqlite3* connection, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Binds `arguments` to the parameters 1...n. Text and blobs are referenced, not copied:
  // `arguments` must stay alive and unchanged until `reset()`. Throws DatabaseError with
  // SQLITE_RANGE when the count differs from the statement's parameter count.
  void bind(const Arguments& arguments);

  // Runs the statement to its next row. Returns true when a row is available, false when the
  // statement is done. Throws DatabaseError with SQLite's code and message on failure.
  bool step();

  // Makes the statement ready to run again and drops its bindings. Never fails.
  void reset() noexcept;

  // The index of the result column named `name` in the current execution, or -1.
  // REQUIRES: `step()` returned true.
  int columnIndex(std::string_view name) const;

  // The value of result column `index` of the current row. REQUIRES: `step()` returned true.
  DatabaseValue columnValue(int index) const;

  // The text of result column `index` of the current row in place (valid until the statement
  // steps or resets), or absent when the value is not TEXT. REQUIRES: `step()` returned true.
  std::optional<std::string_view> columnText(int index) const;

  const std::string& sql() const noexcept { return sql_; }

 private:
  void indexColumns();
  [[noreturn]] void throwLastError(int code) const;

  // Lets the name table be searched with a string_view, without building a string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };

  // How often SQLite has prepared the statement again; the name table below belongs to the
  // preparation whose count it records (-1: not built yet).
  int preparations() const noexcept;

  sqlite3_stmt* statement_ = nullptr;
  std::string sql_;
  int indexedPreparation_ = -1;
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> columnIndexes_;
  // The names by position, each marked whether it is the first column of its name. Callers read a
  // row's columns in one order, row after row, so the column after the one found last is tried
  // before the name table.
  struct Column {
    std::string name;
    bool firstOfName = true;
  };
  std::vector<Column> columns_;
  mutable int lastFound_ = -1;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_SQLITE_STATEMENT_H_
