/*
 * Composes the text for what() once, at construction, so reading an error later only hands out a
 * stored string. The public constructor takes SQLite's codes; the three factories go through the
 * private one, which leaves both codes at 0 and the SQL empty.
 */
#include "Varnel/platform/sqlite/database_error.h"

#include <sqlite3.h>

#include <utility>

namespace varnel {

DatabaseError::DatabaseError(int extendedResultCode, std::string message, std::string sql,
                             int systemErrno)
    : kind_(Kind::sqlite),
      extendedResultCode_(extendedResultCode),
      systemErrno_(systemErrno),
      message_(std::move(message)),
      sql_(std::move(sql)) {
  // Uses the members, since message and sql were moved from above.
  description_ = "SQLite error " + std::to_string(extendedResultCode_) + " (" +
                 sqlite3_errstr(extendedResultCode_) + "): " + message_;
  if (!sql_.empty()) description_ += " [while running: " + sql_ + "]";
}

DatabaseError::DatabaseError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  switch (kind_) {
    case Kind::decoding:
      description_ = "Database decoding error: " + message_;
      break;
    case Kind::encoding:
      description_ = "Database encoding error: " + message_;
      break;
    // Reached for recordNotFound: no factory passes Kind::sqlite, which the other constructor sets
    // itself.
    default:
      description_ = "Database record not found: " + message_;
      break;
  }
}

DatabaseError DatabaseError::decoding(std::string message) {
  return DatabaseError(Kind::decoding, std::move(message));
}

DatabaseError DatabaseError::encoding(std::string message) {
  return DatabaseError(Kind::encoding, std::move(message));
}

DatabaseError DatabaseError::recordNotFound(const std::string& table, const std::string& key) {
  return DatabaseError(Kind::recordNotFound, "no row of \"" + table + "\" with " + key);
}

}  // namespace varnel
