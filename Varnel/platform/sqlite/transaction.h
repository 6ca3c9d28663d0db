// Varnel/platform/sqlite/transaction.h
//
// A transaction handle: statements run through it, inside the read or write transaction that
// `Database::read` or `Database::write` opened. An operation written as a function of a
// `Transaction&` runs either in a transaction of its own (wrapped in `read`/`write`) or inside a
// transaction that its caller already holds.
//
// Every value goes to SQLite as a bound parameter ("?" in the SQL text); SQL text is never built
// from values.

#ifndef VARNEL_PLATFORM_SQLITE_TRANSACTION_H_
#define VARNEL_PLATFORM_SQLITE_TRANSACTION_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Varnel/platform/sqlite/database_value.h"
#include "Varnel/platform/sqlite/row.h"

namespace varnel {

class SqliteConnection;

// Valid only inside the function handed to `Database::read` or `Database::write`, and only on the
// thread that runs it. Every member throws DatabaseError with SQLite's code and message when
// SQLite fails (constraint violations, busy after the time-out, I/O, ...); the transaction itself
// is then rolled back by the database when the error leaves the function.
class Transaction final {
 public:
  enum class Kind { read, write };

  // A handle on `connection`, which the caller uses for nothing else while the handle lives. The
  // database makes one for each transaction it opens; the handle itself begins and ends nothing.
  Transaction(SqliteConnection& connection, Kind kind) : connection_(connection), kind_(kind) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Kind kind() const noexcept { return kind_; }

  // Runs one statement with `arguments` bound to its parameters, to its end. Returns the number
  // of rows it changed (0 for statements other than INSERT, UPDATE and DELETE).
  std::int64_t execute(std::string_view sql, const Arguments& arguments = {});

  // Runs one query and calls `visit` with each result row, in order. An exception thrown by
  // `visit` stops the query and passes to the caller.
  void forEachRow(std::string_view sql, const Arguments& arguments,
                  const std::function<void(const Row&)>& visit);

  // Every result row of the query, each turned into a value by `decode(const Row&)`.
  template <typename Decode>
  auto fetchAll(std::string_view sql, const Arguments& arguments, const Decode& decode)
      -> std::vector<std::invoke_result_t<const Decode&, const Row&>> {
    std::vector<std::invoke_result_t<const Decode&, const Row&>> values;
    forEachRow(sql, arguments, [&](const Row& row) { values.push_back(decode(row)); });
    return values;
  }

  // The first result row of the query turned into a value by `decode`, or absent when there is
  // none. The query stops after that row.
  template <typename Decode>
  auto fetchOne(std::string_view sql, const Arguments& arguments, const Decode& decode)
      -> std::optional<std::invoke_result_t<const Decode&, const Row&>> {
    std::optional<std::invoke_result_t<const Decode&, const Row&>> value;
    visitFirstRow(sql, arguments, [&](const Row& row) { value.emplace(decode(row)); });
    return value;
  }

  // Row id of the last successful INSERT on this transaction's connection.
  std::int64_t lastInsertRowId() const noexcept;

 private:
  void visitFirstRow(std::string_view sql, const Arguments& arguments,
                     const std::function<void(const Row&)>& visit);

  SqliteConnection& connection_;
  Kind kind_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_TRANSACTION_H_
