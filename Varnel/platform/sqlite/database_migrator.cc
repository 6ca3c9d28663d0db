/*
 * Runs the registered migrations that a database does not yet record as applied. The recorded
 * identifiers are read once up front, so an up-to-date file needs no write transaction; each
 * remaining migration then gets one that checks again, runs it and records it. The identifier
 * alone links a migration to its row, so a renamed one counts as new and would run again.
 */
#include "Varnel/platform/sqlite/database_migrator.h"

#include <algorithm>
#include <stdexcept>

#include "Varnel/platform/sqlite/database_error.h"

namespace varnel {
namespace {

// Asks sqlite_master first because selecting from a missing table is an SQLite error; no match
// gives an empty optional, hence false.
bool bookkeepingTableExists(Transaction& transaction) {
  return transaction
      .fetchOne("SELECT 1 AS found FROM sqlite_master WHERE type = 'table' AND name = ?",
                {DatabaseMigrator::kTableName}, [](const Row&) { return true; })
      .value_or(false);
}

// Runs one migration. A stored row that it cannot read fails with the file named in the error
// (SQLite's own errors keep their code and message unchanged).
void runNamingTheFile(const std::string& identifier,
                      const std::function<void(Transaction&)>& migration, Transaction& transaction,
                      const std::filesystem::path& file) {
  try {
    migration(transaction);
  } catch (const DatabaseError& error) {
    // Only decoding errors are rebuilt, as they carry nothing but a message; rebuilding an SQLite
    // error this way would drop its codes and SQL.
    if (error.kind() != DatabaseError::Kind::decoding) throw;
    throw DatabaseError::decoding(file.string() + ": migration \"" + identifier +
                                  "\": " + error.message());
  }
}

}  // namespace

void DatabaseMigrator::registerMigration(std::string identifier,
                                         std::function<void(Transaction&)> migration) {
  if (identifier.empty()) throw std::invalid_argument("a migration needs an identifier");
  if (std::ranges::any_of(migrations_,
                          [&](const Migration& m) { return m.identifier == identifier; })) {
    throw std::invalid_argument("migration \"" + identifier + "\" is registered twice");
  }
  migrations_.push_back({std::move(identifier), std::move(migration)});
}

std::vector<std::string> DatabaseMigrator::identifiers() const {
  std::vector<std::string> identifiers;
  for (const Migration& migration : migrations_) identifiers.push_back(migration.identifier);
  return identifiers;
}

std::set<std::string> DatabaseMigrator::appliedIdentifiers(Transaction& transaction) {
  std::set<std::string> applied;
  if (!bookkeepingTableExists(transaction)) return applied;
  transaction.forEachRow("SELECT identifier FROM schema_migrations", {}, [&](const Row& row) {
    applied.insert(row.get<std::string>("identifier"));
  });
  return applied;
}

void DatabaseMigrator::migrate(Database& database) const {
  std::set<std::string> applied =
      database.read([](Transaction& transaction) { return appliedIdentifiers(transaction); });
  for (const Migration& migration : migrations_) {
    if (applied.contains(migration.identifier)) continue;
    database.write([&](Transaction& transaction) {
      // Another process may have applied it since the read above.
      transaction.execute(
          "CREATE TABLE IF NOT EXISTS schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
      bool done = transaction
                      .fetchOne("SELECT 1 AS found FROM schema_migrations WHERE identifier = ?",
                                {migration.identifier}, [](const Row&) { return true; })
                      .value_or(false);
      // Leaves only the lambda; the loop goes on with the next migration.
      if (done) return;
      runNamingTheFile(migration.identifier, migration.run, transaction, database.path());
      // Shares the transaction with the migration's own steps, so the changes and their record are
      // kept or rolled back together.
      transaction.execute("INSERT INTO schema_migrations (identifier) VALUES (?)",
                          {migration.identifier});
    });
  }
}

}  // namespace varnel
