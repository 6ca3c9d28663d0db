/*
 * Checks that registered migrations run once per file in the order of their registration, and that
 * table schema_migrations in the file itself is what tells a later run which ones to skip. The
 * tests compare up to three views of a run: the `calls` list that the migrations append to, the
 * identifiers read through the library, and the file as the SQLite shell sees it. The last test
 * lets separate processes race to migrate the same new file.
 */
#include "Varnel/platform/sqlite/database_migrator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/gated_processes.h"
#include "tests/support/sqlite_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

using ::testing::ElementsAre;

// A migrator whose migrations note in `calls` that they ran.
DatabaseMigrator countingMigrator(std::vector<std::string>& calls) {
  DatabaseMigrator migrator;
  // The lambdas refer to the caller's vector, not to a local, so the migrator may be returned by
  // value, but the vector has to outlive it.
  migrator.registerMigration("v1", [&](Transaction& tx) {
    calls.push_back("v1");
    tx.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    tx.execute("INSERT INTO items (name) VALUES (?)", {"seed"});
  });
  migrator.registerMigration("v2-extra", [&](Transaction& tx) {
    calls.push_back("v2-extra");
    tx.execute("ALTER TABLE items ADD COLUMN extra TEXT");
  });
  return migrator;
}

std::set<std::string> applied(Database& database) {
  return database.read([](Transaction& tx) { return DatabaseMigrator::appliedIdentifiers(tx); });
}

class DatabaseMigratorTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return directory_ / "migrated.sqlite"; }
  std::string shell(const std::string& sql) { return testing::sqliteShell(path(), sql); }

  testing::TempDir directory_;
};

TEST_F(DatabaseMigratorTest, AppliesEachMigrationOnceInOrderAndRecordsIt) {
  std::vector<std::string> calls;
  {
    Database database(path());
    countingMigrator(calls).migrate(database);
    EXPECT_EQ(applied(database), (std::set<std::string>{"v1", "v2-extra"}));
  }
  {
    Database reopened(path());
    // Both the handle and the migrator are new here, so only the file can tell that nothing is
    // left to do. Without that record `calls` would grow past its two entries.
    countingMigrator(calls).migrate(reopened);
  }
  EXPECT_THAT(calls, ElementsAre("v1", "v2-extra"));
  // The row was inserted by v1, before v2-extra added the column, hence the NULL.
  EXPECT_EQ(shell("SELECT id, name, extra FROM items"), "1|seed|NULL");
  EXPECT_EQ(shell("SELECT sql FROM sqlite_master WHERE name = 'schema_migrations'"),
            "CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
}

TEST_F(DatabaseMigratorTest, AppliesOnlyTheMigrationsThatAFileLacks) {
  std::vector<std::string> calls;
  Database database(path());
  DatabaseMigrator first;
  // This v1 has another body than the one in countingMigrator. The identifier alone decides, so
  // the second migrator skips its own v1 and runs just v2-extra.
  first.registerMigration("v1", [&](Transaction& tx) {
    calls.push_back("first v1");
    tx.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  });
  first.migrate(database);
  countingMigrator(calls).migrate(database);
  EXPECT_THAT(calls, ElementsAre("first v1", "v2-extra"));
}

TEST_F(DatabaseMigratorTest, AFailingMigrationIsRolledBackAndStopsTheRunWithItsError) {
  Database database(path());
  std::vector<std::string> calls;
  DatabaseMigrator migrator;
  migrator.registerMigration(
      "v1", [&](Transaction& tx) { tx.execute("CREATE TABLE items (id INTEGER PRIMARY KEY)"); });
  migrator.registerMigration("v2", [&](Transaction& tx) {
    // This statement succeeds before the next one fails, so the rollback has a table to undo.
    tx.execute("CREATE TABLE half (id INTEGER PRIMARY KEY)");
    tx.execute("INSERT INTO items (id) VALUES (1), (1)");  // fails: the key repeats
  });
  migrator.registerMigration("v3", [&](Transaction&) { calls.push_back("v3"); });
  DatabaseError error = testing::thrownDatabaseError([&] { migrator.migrate(database); });
  EXPECT_EQ(error.extendedResultCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
  // Migrations commit one by one: v1 keeps its table and its record although the run failed at v2,
  // and v3 is not tried.
  EXPECT_EQ(applied(database), std::set<std::string>{"v1"});
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(shell("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = "
                  "'table' ORDER BY name)"),
            "items,schema_migrations");
}

TEST_F(DatabaseMigratorTest, IdentifiersRecordedByANewerProgramAreLeftAlone) {
  Database database(path());
  std::vector<std::string> calls;
  countingMigrator(calls).migrate(database);
  database.write(
      [](Transaction& tx) { tx.execute("INSERT INTO schema_migrations VALUES ('v9-future')"); });
  countingMigrator(calls).migrate(database);
  EXPECT_EQ(applied(database), (std::set<std::string>{"v1", "v2-extra", "v9-future"}));
  // The two calls are those of the first run; the unknown v9-future neither stops the second run
  // nor makes it repeat anything.
  EXPECT_EQ(calls.size(), 2u);
}

TEST(DatabaseMigratorRegistration, RefusesEmptyAndRepeatedIdentifiers) {
  DatabaseMigrator migrator;
  migrator.registerMigration("v1", [](Transaction&) {});
  EXPECT_THROW(migrator.registerMigration("v1", [](Transaction&) {}), std::invalid_argument);
  EXPECT_THROW(migrator.registerMigration("", [](Transaction&) {}), std::invalid_argument);
  // A refused registration leaves the list as it was.
  EXPECT_THAT(migrator.identifiers(), ElementsAre("v1"));
}

TEST_F(DatabaseMigratorTest, ProcessesOpeningOneNewFileAtTheSameMomentAllSucceed) {
  // The helpers open and migrate a file that does not exist yet; repeated to meet the race often.
  for (int round = 0; round < 10; ++round) {
    // Every round needs a new name, since a file left by an earlier round would already be
    // migrated and there would be no race.
    std::filesystem::path file = directory_ / ("new-" + std::to_string(round) + ".sqlite");
    testing::GatedProcesses helpers(testing::testBinary("database_test_helper"), 4,
                                    {"migrate", file.string()});
    helpers.release();
    EXPECT_THAT(helpers.waitAll(), ::testing::Each(0)) << "round " << round;
    // The subquery sorts the identifiers as text, which puts three before two whatever order they
    // ran in.
    EXPECT_EQ(testing::sqliteShell(file,
                                   "SELECT group_concat(identifier, ',') FROM "
                                   "(SELECT identifier FROM schema_migrations ORDER BY 1);"
                                   "SELECT count(*) FROM things; PRAGMA journal_mode"),
              "one,three,two\n1\nwal")
        << "round " << round;
  }
}

}  // namespace
}  // namespace varnel
