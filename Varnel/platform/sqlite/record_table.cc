/*
 * Builds a record table's SQL texts from its names alone, leaving RecordTable to bind the values.
 * The order of the placeholders is a contract between the two: declaration order for insert and
 * upsert, the SET columns followed by the key columns for updates. A change to either side needs
 * the same change in the other.
 */
#include "Varnel/platform/sqlite/record_table.h"

#include <set>

namespace varnel {
namespace {

// `name` as an SQL identifier: in double quotes, inner double quotes doubled.
std::string sqlIdentifier(std::string_view name) {
  // A quote inside the name would otherwise end the identifier: a"b becomes "a""b".
  std::string text = "\"";
  for (char c : name) {
    text += c;
    if (c == '"') text += '"';
  }
  return text + "\"";
}

// `"a" = ?, "b" = ?` (or with " AND " between) for the columns at `indexes`.
std::string assignments(const std::vector<std::string>& columns,
                        const std::vector<std::size_t>& indexes, std::string_view separator) {
  std::string text;
  for (std::size_t index : indexes) {
    if (!text.empty()) text += separator;
    text += sqlIdentifier(columns[index]) + " = ?";
  }
  return text;
}

std::size_t indexOf(const std::vector<std::string>& columns, const std::string& name) {
  auto found = std::ranges::find(columns, name);
  if (found == columns.end()) {
    throw std::invalid_argument("key column \"" + name + "\" is not a declared column");
  }
  return static_cast<std::size_t>(found - columns.begin());
}

}  // namespace

RecordStatements::RecordStatements(std::string tableName, std::vector<std::string> columnNames,
                                   std::vector<std::string> keyColumns, bool keyIsRowId)
    : table(std::move(tableName)), columns(std::move(columnNames)) {
  if (columns.empty()) throw std::invalid_argument("table \"" + table + "\" declares no column");
  if (std::set<std::string>(columns.begin(), columns.end()).size() != columns.size()) {
    throw std::invalid_argument("table \"" + table + "\" declares a column twice");
  }
  if (keyColumns.empty()) throw std::invalid_argument("table \"" + table + "\" has no key");
  // Keeps the order of keyColumns, not of declaration: columns a, b, c with key c, a give 2, 0.
  for (const std::string& name : keyColumns) keyIndexes.push_back(indexOf(columns, name));

  std::vector<std::size_t> all;
  std::vector<std::size_t> nonKey;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    all.push_back(i);
    if (std::ranges::find(keyIndexes, i) == keyIndexes.end()) nonKey.push_back(i);
  }
  std::string names;
  std::string placeholders;
  for (std::size_t i : all) {
    names += (i == 0 ? "" : ", ") + sqlIdentifier(columns[i]);
    placeholders += i == 0 ? "?" : ", ?";
  }
  std::string keyNames;
  for (std::size_t i : keyIndexes)
    keyNames += (keyNames.empty() ? "" : ", ") + sqlIdentifier(columns[i]);
  std::string whereKey = " WHERE " + assignments(columns, keyIndexes, " AND ");

  insert = "INSERT INTO " + sqlIdentifier(table) + " (" + names + ") VALUES (" + placeholders + ")";
  upsert = insert + " ON CONFLICT (" + keyNames + ") DO ";
  // For columns a, b with key a this ends in DO UPDATE SET "b" = excluded."b", where excluded is
  // the row the insert tried to write.
  if (nonKey.empty()) {
    upsert += "NOTHING";
  } else {
    upsert += "UPDATE SET ";
    for (std::size_t i : nonKey) {
      if (i != nonKey.front()) upsert += ", ";
      upsert += sqlIdentifier(columns[i]) + " = excluded." + sqlIdentifier(columns[i]);
    }
  }
  // SQLite's last insert row id does not change when an upsert updates an existing row, so the id
  // is returned by the statement, under the name upsertRow reads.
  if (keyIsRowId) {
    upsert += " RETURNING " + sqlIdentifier(columns[keyIndexes.front()]) + " AS " +
              sqlIdentifier(columns[keyIndexes.front()]);
  }
  // SET needs at least one column, so a table of key columns only sets its key; nonKeyValues makes
  // the same choice for the values.
  update = "UPDATE " + sqlIdentifier(table) + " SET " +
           assignments(columns, nonKey.empty() ? keyIndexes : nonKey, ", ") + whereKey;
  fetch = "SELECT * FROM " + sqlIdentifier(table) + whereKey;
  remove = "DELETE FROM " + sqlIdentifier(table) + whereKey;
}

// changedIndexes must not be empty; updateChanges returns earlier when nothing differs. It may
// include key columns, as WHERE is bound to the old key.
std::string RecordStatements::partialUpdate(const std::vector<std::size_t>& changedIndexes) const {
  return "UPDATE " + sqlIdentifier(table) + " SET " + assignments(columns, changedIndexes, ", ") +
         " WHERE " + assignments(columns, keyIndexes, " AND ");
}

// A key column id holding 7 reads: id = integer 7.
std::string RecordStatements::describeKey(const Arguments& key) const {
  std::string text;
  for (std::size_t i = 0; i < keyIndexes.size() && i < key.size(); ++i) {
    if (!text.empty()) text += " and ";
    text += columns[keyIndexes[i]] + " = " + key[i].describe();
  }
  return text;
}

}  // namespace varnel
