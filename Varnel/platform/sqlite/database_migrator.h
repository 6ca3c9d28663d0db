// Varnel/platform/sqlite/database_migrator.h
//
// Schema migrations: an ordered list of named schema migrations, and the bookkeeping table in the
// database file that records which of them have run. Applying the list runs each migration that is
// not recorded, in order, each in a write transaction of its own that also records it; the check
// whether a migration has run is made again inside that transaction, so several processes opening
// one new file at the same moment each apply every migration exactly once between them.

#ifndef VARNEL_PLATFORM_SQLITE_DATABASE_MIGRATOR_H_
#define VARNEL_PLATFORM_SQLITE_DATABASE_MIGRATOR_H_

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/sqlite/database.h"

namespace varnel {

// A value built once and then only read: `migrate` may run from several threads at once.
class DatabaseMigrator final {
 public:
  // The layer's bookkeeping table: one TEXT column "identifier" (not null, primary key), one row
  // per applied migration. Created by `migrate` when missing; nothing else writes it.
  static constexpr std::string_view kTableName = "schema_migrations";

  // Adds a migration after those registered before. `migration` runs its steps through the write
  // transaction it is given. Throws std::invalid_argument when `identifier` is empty or taken.
  void registerMigration(std::string identifier, std::function<void(Transaction&)> migration);

  // The registered identifiers, in order.
  std::vector<std::string> identifiers() const;

  // Brings `database` up to date: a file on which every registered migration is recorded is only
  // read. Otherwise each unrecorded migration runs in registration order, in its own write
  // transaction together with the row that records it. A failing migration's transaction is
  // rolled back, the run stops and its error is thrown (migrations applied before it stay
  // applied; the next run tries again); a DatabaseError of kind decoding (a stored row the
  // migration cannot read) is thrown with the file and the migration named before its message.
  // Recorded identifiers that are not registered here (from a newer program) are left alone.
  void migrate(Database& database) const;

  // The identifiers recorded in the database of `transaction` (empty when the bookkeeping table
  // does not exist yet).
  static std::set<std::string> appliedIdentifiers(Transaction& transaction);

 private:
  struct Migration {
    std::string identifier;
    std::function<void(Transaction&)> run;
  };

  std::vector<Migration> migrations_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_DATABASE_MIGRATOR_H_
