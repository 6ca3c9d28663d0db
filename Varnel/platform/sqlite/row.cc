/*
 * Reads the columns of a row by name: the statement's name table gives the position, and the
 * statement then reads the value there. An unknown name, which the table reports as -1, becomes a
 * decoding error.
 */
#include "Varnel/platform/sqlite/row.h"

#include <string>

#include "Varnel/platform/sqlite/sqlite_statement.h"

namespace varnel {

bool Row::hasColumn(std::string_view column) const { return statement_.columnIndex(column) >= 0; }

DatabaseValue Row::value(std::string_view column) const {
  int index = statement_.columnIndex(column);
  if (index < 0) {
    throw DatabaseError::decoding("the result has no column \"" + std::string(column) + "\"");
  }
  return statement_.columnValue(index);
}

std::optional<std::string_view> Row::text(std::string_view column) const {
  int index = statement_.columnIndex(column);
  if (index < 0) {
    throw DatabaseError::decoding("the result has no column \"" + std::string(column) + "\"");
  }
  return statement_.columnText(index);
}

void Row::throwInColumn(std::string_view column, const DatabaseError& error) {
  // Errors of other kinds pass through unchanged. A decoding error is built anew with the column
  // in front of its message.
  if (error.kind() != DatabaseError::Kind::decoding) throw error;
  throw DatabaseError::decoding("column \"" + std::string(column) + "\": " + error.message());
}

}  // namespace varnel
