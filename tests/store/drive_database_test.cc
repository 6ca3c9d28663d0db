// Opening the drive database: the schema and seed rows a new file gets, the migrations that bring
// an older file to it, the constraints of the schema, the file's mode, and several processes
// opening and writing one file at the same moment.

#include "Varnel/store/drive_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/store/node_record.h"
#include "Varnel/store/upload_record.h"
#include "tests/store/store_test_support.h"
#include "tests/support/file_mode.h"
#include "tests/support/gated_processes.h"
#include "tests/support/sqlite_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  std::ifstream stream(fs::path(STORE_FIXTURES) / name);
  std::stringstream text;
  text << stream.rdbuf();
  std::string contents = text.str();
  while (!contents.empty() && contents.back() == '\n') contents.pop_back();
  return contents;
}

// Every column of every table (position, name, declared type, not-null, default, key position),
// every index (table, name, unique, origin, columns) and every trigger (table, name, its SQL), as
// the file itself describes them.
std::string schemaOf(const fs::path& file) {
  return testing::sqliteShell(
      file,
      "SELECT 'column', m.name, c.cid, c.name, c.type, c.\"notnull\", c.dflt_value, c.pk "
      "FROM sqlite_master m JOIN pragma_table_info(m.name) c "
      "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite%' ORDER BY m.name, c.cid;"
      "SELECT 'index', m.name, i.name, i.\"unique\", i.origin, "
      "(SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(i.name) "
      "ORDER BY seqno)) "
      "FROM sqlite_master m JOIN pragma_index_list(m.name) i "
      "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite%' ORDER BY m.name, i.name;"
      "SELECT 'trigger', tbl_name, name, sql FROM sqlite_master WHERE type = 'trigger' "
      "ORDER BY tbl_name, name;");
}

// The migrations the file has, in the order of their numbers ("v1", "v2-e2e", ... "v10-...").
std::string migrationsOf(const fs::path& file) {
  return testing::sqliteShell(
      file,
      "SELECT group_concat(identifier, ',') FROM (SELECT identifier FROM schema_migrations "
      "ORDER BY CAST(substr(identifier, 2) AS INTEGER))");
}

constexpr const char* kAllMigrations =
    "v1,v2-e2e,v3-upload-dirty,v4-upload-version,"
    "v5-upload-replaces,v6-nodes-parent-inode,v7-pending-renames,v8-folder-changes,"
    "v9-node-changes,v10-abandoned-sessions,v11-unsynced-uploads,v12-uploads-by-version,"
    "v13-own-upload-headers,v14-stray-nodes,v15-unclaimed-sessions,v16-own-headers,v17-upload-"
    "queue";

class DriveDatabaseOpeningTest : public ::testing::Test {
 protected:
  std::string shell(const std::string& sql) { return testing::sqliteShell(file_, sql); }

  testing::TempDir temp_;
  fs::path file_ = temp_ / "drive.sqlite";
};

TEST_F(DriveDatabaseOpeningTest, OpeningAContainerCreatesItsFoldersTheSchemaAndTheSeedRows) {
  AppGroup group("group.test", temp_ / "data" / "group.test");
  auto database = DriveDatabase::open(group);

  EXPECT_TRUE(fs::is_directory(group.chunksDirectory()));
  EXPECT_TRUE(fs::is_directory(group.stagingDirectory()));
  EXPECT_EQ(schemaOf(group.databaseURL()), fixture("drive_schema.txt"));
  EXPECT_EQ(migrationsOf(group.databaseURL()), kAllMigrations);
  EXPECT_EQ(testing::sqliteShell(group.databaseURL(),
                                 "SELECT * FROM nodes; SELECT * FROM sync_state;"
                                 "SELECT count(*) FROM chunks; SELECT count(*) FROM pins;"
                                 "SELECT count(*) FROM uploads; PRAGMA journal_mode;"),
            "2|root|NULL|NULL|||folder|0|NULL|NULL|NULL|0|1970-01-01 00:00:00.000|"
            "1970-01-01 00:00:00.000|0|0|NULL\n"
            "1|0|NULL\n0\n0\n0\nwal");
}

TEST_F(DriveDatabaseOpeningTest, TheFileAndItsLogAreReadableByTheOwnerOnly) {
  auto database = DriveDatabase::open(file_);
  database->writer().write([](Transaction& tx) { tx.execute("DELETE FROM pins"); });
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path path = file_.string() + suffix;
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(testing::fileMode(path), 0600) << path;
  }
}

TEST_F(DriveDatabaseOpeningTest, OpeningAgainAppliesNothingAndChangesNoRowAlsoFromAnotherProcess) {
  auto database = DriveDatabase::open(file_);
  shell("INSERT INTO pins VALUES ('node-a', '2024-01-01 00:00:00.000')");
  // A connection of its own: its data version moves only when another connection commits.
  Database watcher(file_, DatabaseConfiguration{.maximumReaderCount = 1});
  auto dataVersion = [&] {
    return watcher.read([](Transaction& tx) {
      return tx
          .fetchOne("PRAGMA data_version", {},
                    [](const Row& row) { return row.get<std::int64_t>("data_version"); })
          .value();
    });
  };
  std::int64_t before = dataVersion();
  std::string contents = shell(".dump");

  DriveDatabase::open(file_);
  testing::GatedProcesses other(DRIVE_DATABASE_HELPER, 1, {"open", file_.string()});
  other.release();
  EXPECT_THAT(other.waitAll(), ::testing::ElementsAre(0));

  EXPECT_EQ(dataVersion(), before);
  EXPECT_EQ(shell(".dump"), contents);
}

TEST_F(DriveDatabaseOpeningTest, AFileWithOnlyTheFirstMigrationIsMigratedWithItsDataKept) {
  shell(".read " + (fs::path(STORE_FIXTURES) / "first_migration_only.sql").string());
  auto database = DriveDatabase::open(file_);

  EXPECT_EQ(schemaOf(file_), fixture("drive_schema.txt"));
  EXPECT_EQ(migrationsOf(file_), kAllMigrations);
  // Every name key is computed again (the root's empty name gives the empty key); every other
  // value is kept, and the new columns read their defaults.
  EXPECT_EQ(shell("SELECT * FROM nodes ORDER BY inode"),
            "2|root|NULL|NULL|||folder|0|NULL|NULL|NULL|0|1970-01-01 00:00:00.000|"
            "1970-01-01 00:00:00.000|0|0|NULL\n"
            "3|65f0c0ffee00000000000a01|NULL|root|\u03a3\u03bf\u03c6\u03cc\u03c2|"
            "\u03c3\u03bf\u03c6\u03cc\u03c3|folder|0|NULL|NULL|NULL|4|2024-01-02 03:04:05.678|"
            "2024-01-02 03:04:05.678|0|0|NULL\n"
            "4|65f0c0ffee00000000000a02|NULL|65f0c0ffee00000000000a01|Cafe\u0301.txt|"
            "caf\u00e9.txt|file|1234|text/plain|version-1|c0ffee|7|2024-01-02 03:04:05.678|"
            "2024-02-03 04:05:06.789|0|0|NULL\n"
            "6|NULL|0C9B3F4E-7A2D-4B8E-9F1A-2D3C4B5A6978|root|Draft.MD|draft.md|file|0|"
            "text/markdown|NULL|NULL|0|2024-03-01 10:00:00.000|2024-03-01 10:00:00.000|0|0|NULL");
  EXPECT_EQ(shell("SELECT * FROM uploads; SELECT * FROM sync_state; SELECT * FROM chunks;"
                  "SELECT * FROM pins"),
            "1|6|staging-6|NULL|root|Draft.MD|10|text/markdown|NULL|pending|upload-1|multipart|5|"
            "2|2024-03-02 10:00:00.000|[{\"etag\":\"e1\",\"partNumber\":1}]|2|timed out|"
            "2024-03-01 10:05:00.000|2024-03-01 10:00:00.000|2024-03-01 10:01:00.000|"
            "NULL|NULL|0|NULL|NULL\n"
            "1|42|2024-03-01 10:00:01.000\n"
            "version-1|0|1234|2024-03-01 11:00:00.000|1\n"
            "65f0c0ffee00000000000a01|2024-03-01 09:00:00.000");

  // The migrated rows read as records, and inodes go on above every inode the file ever held.
  database->writer().write([](Transaction& tx) {
    EXPECT_EQ(nodeRecordTable().fetchAll(tx, "SELECT * FROM nodes", {}).size(), 4u);
    std::optional<UploadRecord> upload = uploadRecordTable().fetch(tx, {1});
    ASSERT_TRUE(upload.has_value());
    EXPECT_FALSE(upload->dirty);
    EXPECT_EQ(upload->completedParts, (std::vector<CompletedPart>{{1, "e1"}}));
    NodeRecord added =
        NodeRecord::fromServer(testing::serverNode("65f0c0ffee00000000000a04", "root", "new"));
    nodeRecordTable().insert(tx, added);
    EXPECT_EQ(added.inode, 7);
  });
}

TEST_F(DriveDatabaseOpeningTest, AFailingMigrationIsRolledBackAndTriedAgainAtTheNextOpen) {
  // Names the second migration cannot compute a key of: a value that is not text, and a text
  // that is not valid UTF-8.
  struct Case {
    const char* name;
    const char* expectedInMessage;
  };
  const Case cases[] = {
      {"x'00ff'", "nodes row with inode 4: column \"name\": expected a text"},
      {"CAST(x'43af' AS TEXT)", "nodes row with inode 4: the name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    fs::remove(file_);
    shell(".read " + (fs::path(STORE_FIXTURES) / "first_migration_only.sql").string());
    shell(std::string("UPDATE nodes SET name = ") + c.name + " WHERE inode = 4");
    std::string before = shell(".dump");
    for (int open = 0; open < 2; ++open) {
      DatabaseError error = testing::thrownDatabaseError([&] { DriveDatabase::open(file_); });
      EXPECT_EQ(error.kind(), DatabaseError::Kind::decoding) << c.name;
      EXPECT_THAT(error.message(), ::testing::HasSubstr(file_.string())) << c.name;
      EXPECT_THAT(error.message(), ::testing::HasSubstr("v2-e2e")) << c.name;
      EXPECT_THAT(error.message(), ::testing::HasSubstr(c.expectedInMessage)) << c.name;
      EXPECT_EQ(shell(".dump"), before) << c.name;
    }

    shell("UPDATE nodes SET name = 'Repaired' WHERE inode = 4");
    DriveDatabase::open(file_);
    EXPECT_EQ(migrationsOf(file_), kAllMigrations);
    EXPECT_EQ(shell("SELECT nameKey FROM nodes WHERE inode = 4"), "repaired");
  }
}

TEST_F(DriveDatabaseOpeningTest, WhatCannotBeOpenedIsReportedAndNothingIsCreated) {
  EXPECT_EQ(testing::thrownDatabaseError([&] {
              DriveDatabase::open(temp_ / "missing" / "d.sqlite");
            }).resultCode(),
            SQLITE_CANTOPEN);
  EXPECT_FALSE(fs::exists(temp_ / "missing"));

  std::ofstream(file_) << "this is not a database, only some text that is long enough";
  EXPECT_EQ(testing::thrownDatabaseError([&] { DriveDatabase::open(file_); }).resultCode(),
            SQLITE_NOTADB);

  // A container whose "chunks" is a file: the folders' error, and no database file.
  AppGroup group("group.test", temp_ / "container");
  fs::create_directories(group.containerURL());
  std::ofstream(group.chunksDirectory()) << "in the way";
  EXPECT_THROW(DriveDatabase::open(group), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(group.databaseURL()));
  EXPECT_FALSE(fs::exists(group.stagingDirectory()));
}

// A file of the fifteenth migration kept the header of a version this device uploaded in the
// row, marked by the column "ownVersionId": the header moves to the table of own headers, where
// a listing of that version finds it again, and the column goes. A row that does not hold its
// marked version, or holds no header, moves nothing.
TEST_F(DriveDatabaseOpeningTest, HeadersTheRowsKeptForTheirOwnVersionsMoveToTheirOwnTable) {
  const FileEncryption own{1, "b3duLWtleQ", 1};
  const FileEncryption listed{1, "bGlzdGVkLWtleQ", 1};
  {
    auto database = DriveDatabase::open(file_);
    for (const char* id : {"own", "listed", "bare"}) {
      DriveNode node = testing::serverNode(id, std::nullopt, id);
      node.versionId = std::string("v1-") + id;
      if (std::string(id) != "bare") node.enc = std::string(id) == "own" ? own : listed;
      database->applyRemote(node);
    }
  }
  shell(
      "DELETE FROM schema_migrations WHERE identifier = 'v16-own-headers'; DROP TABLE "
      "own_headers; ALTER TABLE nodes ADD COLUMN ownVersionId TEXT; UPDATE nodes SET "
      "ownVersionId = versionId WHERE id IN ('own', 'bare'); UPDATE nodes SET ownVersionId = "
      "'v0-listed' WHERE id = 'listed'");

  auto database = DriveDatabase::open(file_);
  EXPECT_EQ(migrationsOf(file_), kAllMigrations);
  EXPECT_EQ(schemaOf(file_), fixture("drive_schema.txt"));
  EXPECT_EQ(shell("SELECT nodeId, versionId FROM own_headers"), "own|v1-own");
  // A listing of the version with another header keeps the one this device made.
  DriveNode relisted = testing::serverNode("own", std::nullopt, "own");
  relisted.versionId = "v1-own";
  relisted.enc = listed;
  EXPECT_EQ(database->applyRemote(relisted)->enc, own);
}

TEST_F(DriveDatabaseOpeningTest, TheSchemaKeepsItsKeysAndDefaults) {
  auto database = DriveDatabase::open(file_);
  auto insertLocal = [&](const std::string& name) {
    return database->writer().write([&](Transaction& tx) {
      NodeRecord record(std::nullopt, std::nullopt, std::nullopt, "root", name, DriveNodeType::file,
                        0, std::nullopt, std::nullopt, std::nullopt, 0, Date{}, Date{}, false,
                        false, std::nullopt);
      nodeRecordTable().insert(tx, record);
      return *record.inode;
    });
  };
  auto failure = [&](const std::string& sql) {
    return testing::thrownDatabaseError(
               [&] { database->writer().write([&](Transaction& tx) { tx.execute(sql); }); })
        .extendedResultCode();
  };

  // Inodes are never given out again; two local rows (NULL server id) may stand side by side.
  EXPECT_EQ(insertLocal("a"), 3);
  shell("DELETE FROM nodes WHERE inode = 3");
  EXPECT_EQ(insertLocal("b"), 4);
  EXPECT_EQ(insertLocal("c"), 5);

  EXPECT_EQ(failure("INSERT INTO sync_state (id) VALUES (2)"), SQLITE_CONSTRAINT_CHECK);
  EXPECT_EQ(failure("INSERT INTO sync_state (id) VALUES (1)"), SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(failure("INSERT INTO nodes (id, name, nameKey, type, createdAt, updatedAt) "
                    "VALUES ('root', 'x', 'x', 'file', '', '')"),
            SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(failure("UPDATE nodes SET localId = 'L'"), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(failure("INSERT INTO pins (nodeId) VALUES ('a')"), SQLITE_CONSTRAINT_NOTNULL);

  shell(
      "INSERT INTO uploads (nodeInode, stagingName, parentId, name, status, createdAt, "
      "updatedAt) VALUES (4, 's', 'root', 'b', 'writing', '', '')");
  EXPECT_EQ(shell("SELECT completedParts, attempts, dirty, size FROM uploads"), "[]|0|0|0");
}

TEST_F(DriveDatabaseOpeningTest, ProcessesOpeningOneNewFileAtTheSameMomentAllSucceed) {
  // Repeated to meet the race between the first opens often.
  for (int round = 0; round < 8; ++round) {
    fs::path file = temp_ / ("new-" + std::to_string(round) + ".sqlite");
    testing::GatedProcesses openers(DRIVE_DATABASE_HELPER, 4, {"open", file.string()});
    openers.release();
    EXPECT_THAT(openers.waitAll(), ::testing::Each(0)) << "round " << round;
    EXPECT_EQ(migrationsOf(file), kAllMigrations) << "round " << round;
    EXPECT_EQ(
        testing::sqliteShell(file, "SELECT count(*) FROM nodes; SELECT count(*) FROM sync_state"),
        "1\n1")
        << "round " << round;
    EXPECT_EQ(testing::fileMode(file), 0600);
  }
}

TEST_F(DriveDatabaseOpeningTest, TwoProcessesWritingAtOnceNeitherFailNorLoseAWrite) {
  constexpr int kWrites = 60;
  auto database = DriveDatabase::open(file_);
  database->writer().write([&](Transaction& tx) {
    UploadRecord counter(std::nullopt, 2, "s", std::nullopt, "root", "counter", 0, std::nullopt,
                         std::nullopt, UploadStatus::pending, Date{});
    uploadRecordTable().insert(tx, counter);
  });
  testing::GatedProcesses first(DRIVE_DATABASE_HELPER, 1,
                                {"write", file_.string(), "a", std::to_string(kWrites)});
  testing::GatedProcesses second(DRIVE_DATABASE_HELPER, 1,
                                 {"write", file_.string(), "b", std::to_string(kWrites)});
  first.release();
  second.release();
  EXPECT_THAT(first.waitAll(), ::testing::ElementsAre(0));
  EXPECT_THAT(second.waitAll(), ::testing::ElementsAre(0));
  EXPECT_EQ(shell("SELECT count(*) FROM nodes WHERE parentId = 'root' AND name = 'a';"
                  "SELECT count(*) FROM nodes WHERE parentId = 'root' AND name = 'b';"
                  "SELECT attempts FROM uploads WHERE id = 1"),
            std::to_string(kWrites) + "\n" + std::to_string(kWrites) + "\n" +
                std::to_string(2 * kWrites));
}

}  // namespace
}  // namespace varnel
