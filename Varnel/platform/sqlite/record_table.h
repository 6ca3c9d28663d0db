// Varnel/platform/sqlite/record_table.h
//
// Record persistence: a record type's table, columns and primary key, declared once, and the one
// mechanism that moves records between memory and rows (build a record from a row by column name,
// insert, upsert, update the whole row, update only the changed columns, fetch by key, delete by
// key). The key is either the table's integer row id, kept in an optional member that an insert
// fills in, or columns of the record's own.
//
//   const RecordTable<PinRecord> pins("pins",
//       {{"nodeId", &PinRecord::nodeId}, {"createdAt", &PinRecord::createdAt}},
//       RecordKey<PinRecord>::columns({"nodeId"}));
//   database.write([&](Transaction& tx) { pins.upsert(tx, pin); });
//
// Generated SQL quotes every table and column name (so a column may be named "index"), writes
// every declared column and binds every value; no record runs any other hook on save or delete.

#ifndef VARNEL_PLATFORM_SQLITE_RECORD_TABLE_H_
#define VARNEL_PLATFORM_SQLITE_RECORD_TABLE_H_

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/platform/sqlite/database_value.h"
#include "Varnel/platform/sqlite/record_column.h"
#include "Varnel/platform/sqlite/row.h"
#include "Varnel/platform/sqlite/transaction.h"

namespace varnel {

// The primary key of a record table.
template <typename Record>
struct RecordKey {
  // The key is the table's INTEGER PRIMARY KEY `column` (the row id), kept in `member`: absent
  // before the record is inserted, filled in by the insert. `column` must be a declared column.
  static RecordKey rowId(std::string column, std::optional<std::int64_t> Record::*member) {
    return RecordKey{{std::move(column)}, member};
  }

  // The key is made of these declared columns, in this order; the record carries its values.
  static RecordKey columns(std::vector<std::string> columns) {
    return RecordKey{std::move(columns), nullptr};
  }

  std::vector<std::string> columnNames;
  std::optional<std::int64_t> Record::*rowIdMember = nullptr;
};

// SQL texts of a record table, built once from its names (the non-template part of RecordTable).
struct RecordStatements {
  // REQUIRES: `columns` non-empty and unique; every key column among them. Throws
  // std::invalid_argument otherwise.
  RecordStatements(std::string table, std::vector<std::string> columns,
                   std::vector<std::string> keyColumns, bool keyIsRowId);

  // "UPDATE t SET <changed columns> WHERE <key>" for the columns at `changedIndexes`.
  std::string partialUpdate(const std::vector<std::size_t>& changedIndexes) const;

  // `"name" = value AND ...` of the key columns, for messages.
  std::string describeKey(const Arguments& key) const;

  std::string table;
  std::vector<std::string> columns;
  std::vector<std::size_t> keyIndexes;  // positions of the key columns in `columns`
  std::string insert;                   // every column
  std::string upsert;                   // every column; on key conflict every other column
  std::string update;                   // every non-key column, by key
  std::string fetch;                    // SELECT * by key
  std::string remove;                   // DELETE by key
};

// Immutable after construction: one instance per record type, shared by any number of threads.
// REQUIRES: `Record` is default-constructible and copyable. Every member that runs SQL throws
// DatabaseError: SQLite's errors unchanged (constraint violations, busy, I/O), kind decoding for
// a row that cannot become a record (the whole fetch fails), kind encoding for a value that has no
// stored form (nothing is written).
template <typename Record>
requires std::default_initializable<Record> && std::copyable<Record>
class RecordTable final {
 public:
  // Declares the table `table` with `columns` (each record field once) and the key `key`. Throws
  // std::invalid_argument when names repeat or a key column is not declared.
  RecordTable(std::string table, std::vector<RecordColumn<Record>> columns, RecordKey<Record> key)
      : columns_(std::move(columns)),
        rowIdMember_(key.rowIdMember),
        statements_(std::move(table), columnNames(columns_), std::move(key.columnNames),
                    key.rowIdMember != nullptr) {}

  const std::string& table() const noexcept { return statements_.table; }
  const std::vector<std::string>& columns() const noexcept { return statements_.columns; }

  // Builds a record from `row`, taking every declared column by name (other columns of the row
  // are ignored). Throws DatabaseError of kind decoding naming the column that cannot be read.
  Record decode(const Row& row) const {
    Record record{};
    for (const RecordColumn<Record>& column : columns_) column.load(record, row);
    return record;
  }

  // The declared columns named `names`, in that order, for `decode(row, columns)`. Throws
  // std::invalid_argument for a name that is not declared. The pointers live as long as the table.
  std::vector<const RecordColumn<Record>*> columnsNamed(
      const std::vector<std::string_view>& names) const {
    std::vector<const RecordColumn<Record>*> found;
    for (std::string_view name : names) {
      auto column = std::ranges::find_if(
          columns_, [&](const RecordColumn<Record>& declared) { return declared.name() == name; });
      if (column == columns_.end()) {
        throw std::invalid_argument("\"" + std::string(name) + "\" is not a declared column of \"" +
                                    statements_.table + "\"");
      }
      found.push_back(&*column);
    }
    return found;
  }

  // Builds a record from `row` taking only `columns` (from `columnsNamed`); every other field keeps
  // its default. For a query that selects only what its caller reads, where decoding the other
  // columns of every row would be wasted work. Throws as `decode(row)` does.
  static Record decode(const Row& row, const std::vector<const RecordColumn<Record>*>& columns) {
    Record record{};
    for (const RecordColumn<Record>* column : columns) column->load(record, row);
    return record;
  }

  // Every declared column of `record` in its stored form, in declaration order.
  Arguments storedValues(const Record& record) const {
    Arguments values;
    values.reserve(columns_.size());
    for (const RecordColumn<Record>& column : columns_) values.push_back(column.store(record));
    return values;
  }

  // The key of `record` in its stored form (NULL for an absent row id).
  Arguments key(const Record& record) const { return keyOf(storedValues(record)); }

  // Inserts `record` as a new row, every column. An absent row-id key is written as NULL, so the
  // database assigns the next id, which is then stored into the record's key member. A key or
  // unique-column conflict fails with SQLite's constraint error (no replace, no ignore).
  void insert(Transaction& transaction, Record& record) const {
    transaction.execute(statements_.insert, storedValues(record));
    if (rowIdMember_ != nullptr) record.*rowIdMember_ = transaction.lastInsertRowId();
  }

  // Inserts `record`; when a row with its primary key exists, overwrites every other column of
  // that row instead. Conflicts on other unique columns fail with SQLite's constraint error. For
  // a row-id key the record's key member holds the row's id afterwards.
  void upsert(Transaction& transaction, Record& record) const {
    std::optional<std::int64_t> id = upsertRow(transaction, record);
    if (id) record.*rowIdMember_ = *id;
  }

  // The same, for a record whose assigned row id the caller does not need (or that has a key of
  // its own): `pins.upsert(tx, PinRecord{nodeId, now})`.
  void upsert(Transaction& transaction, const Record& record) const {
    upsertRow(transaction, record);
  }

  // Writes every non-key column of the row with `record`'s key from `record`. Throws DatabaseError
  // of kind recordNotFound, writing nothing, when no row has that key (or the row id is absent).
  void update(Transaction& transaction, const Record& record) const {
    Arguments values = storedValues(record);
    Arguments keyValues = keyOf(values);
    requireKey(keyValues);
    Arguments arguments = nonKeyValues(values);
    arguments.insert(arguments.end(), keyValues.begin(), keyValues.end());
    if (transaction.execute(statements_.update, arguments) == 0) throwNotFound(keyValues);
  }

  // Writes only the columns whose stored forms differ between `before` (the record as it was
  // read) and `after` (the record after a change), in the row with `before`'s key. Returns false,
  // running no SQL at all, when no column differs. Throws DatabaseError of kind recordNotFound
  // when there are changes but no row has `before`'s key.
  bool updateChanges(Transaction& transaction, const Record& before, const Record& after) const {
    Arguments old = storedValues(before);
    Arguments changed = storedValues(after);
    std::vector<std::size_t> changedIndexes;
    Arguments arguments;
    for (std::size_t i = 0; i < changed.size(); ++i) {
      if (old[i] == changed[i]) continue;
      changedIndexes.push_back(i);
      arguments.push_back(std::move(changed[i]));
    }
    if (changedIndexes.empty()) return false;
    Arguments keyValues = keyOf(old);
    requireKey(keyValues);
    arguments.insert(arguments.end(), keyValues.begin(), keyValues.end());
    if (transaction.execute(statements_.partialUpdate(changedIndexes), arguments) == 0) {
      throwNotFound(keyValues);
    }
    return true;
  }

  // The record whose key is `key` (the key columns' stored values in key order), or absent.
  // Throws std::invalid_argument when `key` has the wrong number of values.
  std::optional<Record> fetch(Transaction& transaction, const Arguments& key) const {
    requireKeySize(key);
    return fetchOne(transaction, statements_.fetch, key);
  }

  // Every row of the query `sql` with `arguments`, as records (the query must select every
  // declared column, for example with "SELECT * FROM table ..." or "SELECT table.* ...").
  std::vector<Record> fetchAll(Transaction& transaction, std::string_view sql,
                               const Arguments& arguments) const {
    return transaction.fetchAll(sql, arguments, [&](const Row& row) { return decode(row); });
  }

  // The first row of the query `sql`, as a record, or absent when it selects nothing.
  std::optional<Record> fetchOne(Transaction& transaction, std::string_view sql,
                                 const Arguments& arguments) const {
    return transaction.fetchOne(sql, arguments, [&](const Row& row) { return decode(row); });
  }

  // Deletes the row whose key is `key`. Returns whether a row was deleted; a missing row is no
  // error. Throws std::invalid_argument when `key` has the wrong number of values.
  bool deleteByKey(Transaction& transaction, const Arguments& key) const {
    requireKeySize(key);
    return transaction.execute(statements_.remove, key) > 0;
  }

 private:
  static std::vector<std::string> columnNames(const std::vector<RecordColumn<Record>>& columns) {
    std::vector<std::string> names;
    for (const RecordColumn<Record>& column : columns) names.push_back(column.name());
    return names;
  }

  // Runs the upsert; for a row-id key returns the id of the row written.
  std::optional<std::int64_t> upsertRow(Transaction& transaction, const Record& record) const {
    if (rowIdMember_ == nullptr) {
      transaction.execute(statements_.upsert, storedValues(record));
      return std::nullopt;
    }
    return transaction.fetchOne(statements_.upsert, storedValues(record), [&](const Row& row) {
      return row.get<std::int64_t>(statements_.columns[statements_.keyIndexes.front()]);
    });
  }

  Arguments keyOf(const Arguments& values) const {
    Arguments key;
    for (std::size_t index : statements_.keyIndexes) key.push_back(values[index]);
    return key;
  }

  Arguments nonKeyValues(const Arguments& values) const {
    Arguments rest;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::ranges::find(statements_.keyIndexes, i) == statements_.keyIndexes.end()) {
        rest.push_back(values[i]);
      }
    }
    // A table made only of key columns rewrites its key columns with their own values.
    return rest.empty() ? keyOf(values) : rest;
  }

  void requireKeySize(const Arguments& key) const {
    if (key.size() != statements_.keyIndexes.size()) {
      throw std::invalid_argument("the key of \"" + statements_.table + "\" has " +
                                  std::to_string(statements_.keyIndexes.size()) + " columns, " +
                                  std::to_string(key.size()) + " values given");
    }
  }

  // An absent row id names no row.
  void requireKey(const Arguments& key) const {
    if (rowIdMember_ != nullptr && key.front().isNull()) throwNotFound(key);
  }

  [[noreturn]] void throwNotFound(const Arguments& key) const {
    throw DatabaseError::recordNotFound(statements_.table, statements_.describeKey(key));
  }

  std::vector<RecordColumn<Record>> columns_;
  std::optional<std::int64_t> Record::*rowIdMember_;
  RecordStatements statements_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_RECORD_TABLE_H_
