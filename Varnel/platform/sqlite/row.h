// Varnel/platform/sqlite/row.h
//
// A result row of the database layer. Columns are read by name, never by position: migrations
// append columns to tables, so positions in "SELECT *" move.

#ifndef VARNEL_PLATFORM_SQLITE_ROW_H_
#define VARNEL_PLATFORM_SQLITE_ROW_H_

#include <optional>
#include <string_view>
#include <utility>

#include "Varnel/platform/sqlite/database_value.h"
#include "Varnel/platform/sqlite/stored_form.h"

namespace varnel {

class SqliteStatement;

// A view of the current row of a running statement; valid only inside the row callback that
// receives it. Not thread-safe.
class Row final {
 public:
  explicit Row(const SqliteStatement& statement) : statement_(statement) {}

  // Whether the result has a column named `column`.
  bool hasColumn(std::string_view column) const;

  // The value of the column named `column` (the first one, when several share the name). Throws
  // DatabaseError of kind decoding when the result has no such column.
  DatabaseValue value(std::string_view column) const;

  // The column read in the stored form `form`. Throws DatabaseError of kind decoding, naming the
  // column, when the column is missing or its value has no meaning in that form.
  // The text of the column `column` in place, valid only inside the row callback; absent when its
  // value is not TEXT. Throws DatabaseError of kind decoding when the result has no such column.
  std::optional<std::string_view> text(std::string_view column) const;

  template <StoredForm Form>
  typename Form::Value get(std::string_view column, const Form& form) const {
    if constexpr (requires(std::string_view text) { form.loadText(text); }) {
      // A form that reads a text in place (a date) needs no copy of it.
      if (std::optional<std::string_view> stored = text(column)) {
        try {
          return form.loadText(*stored);
        } catch (const DatabaseError& error) {
          throwInColumn(column, error);
        }
      }
    }
    DatabaseValue stored = value(column);
    try {
      // The value was read for this load alone: a form may take its text over.
      return form.load(std::move(stored));
    } catch (const DatabaseError& error) {
      throwInColumn(column, error);
    }
  }

  // The column read in the default stored form of `T` (integer, text, boolean, date, or an
  // optional of these): `row.get<std::optional<std::string>>("id")`.
  template <typename T>
  T get(std::string_view column) const {
    return get(column, DefaultForm<T>{});
  }

 private:
  // Rethrows a decoding error with the column's name in front; other errors unchanged.
  [[noreturn]] static void throwInColumn(std::string_view column, const DatabaseError& error);

  const SqliteStatement& statement_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_ROW_H_
