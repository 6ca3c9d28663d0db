/*
 * Runs SQL on the connection of the transaction: the methods that take SQL lease a statement for
 * the text, bind the arguments and then step it. The lease lasts until the method returns or
 * throws, so it is still held while `visit` runs.
 */
#include "Varnel/platform/sqlite/transaction.h"

#include "Varnel/platform/sqlite/sqlite_connection.h"

namespace varnel {

std::int64_t Transaction::execute(std::string_view sql, const Arguments& arguments) {
  SqliteConnection::StatementLease statement = connection_.statement(sql);
  statement->bind(arguments);
  // sqlite3_changes() keeps the count of the last data change, so it is only read when this
  // statement changed rows.
  std::int64_t changesBefore = connection_.totalChanges();
  // Steps to the end even when rows come back; their contents are dropped.
  while (statement->step()) {
  }
  return connection_.totalChanges() == changesBefore ? 0 : connection_.changes();
}

void Transaction::forEachRow(std::string_view sql, const Arguments& arguments,
                             const std::function<void(const Row&)>& visit) {
  SqliteConnection::StatementLease statement = connection_.statement(sql);
  statement->bind(arguments);
  // One Row serves the whole loop and follows the statement, so `visit` must copy what it wants to
  // keep before it returns.
  Row row(*statement);
  while (statement->step()) visit(row);
}

void Transaction::visitFirstRow(std::string_view sql, const Arguments& arguments,
                                const std::function<void(const Row&)>& visit) {
  SqliteConnection::StatementLease statement = connection_.statement(sql);
  statement->bind(arguments);
  if (statement->step()) visit(Row(*statement));
}

std::int64_t Transaction::lastInsertRowId() const noexcept { return connection_.lastInsertRowId(); }

}  // namespace varnel
