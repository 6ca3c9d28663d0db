/*
 * Exercises the database handle: its settings, commit and rollback, durability, isolation between
 * threads, handles and processes, and how values are bound and read. The fixture opens a new file
 * in a temporary folder and creates table t. Work goes through functions passed to write or read,
 * which receive a transaction; the outcome is then often checked with the SQLite shell, which sees
 * only what was committed to the file. Where threads have to meet in a certain order, promises or
 * a latch fix that order instead of sleeps.
 */
#include "Varnel/platform/sqlite/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/gated_processes.h"
#include "tests/support/power_cut_volume.h"
#include "tests/support/sqlite_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// The query has to name its column `value`, because the row is read by that name. A query without
// a row makes value() throw std::bad_optional_access.
std::int64_t integer(Transaction& tx, const std::string& sql) {
  return tx.fetchOne(sql, {}, [](const Row& row) { return row.get<std::int64_t>("value"); })
      .value();
}

std::int64_t rowCount(Transaction& tx) { return integer(tx, "SELECT count(*) AS value FROM t"); }

class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() : database_(directory_ / "test.sqlite") {
    database_.write([](Transaction& tx) {
      // The CHECK gives the tests a statement that fails inside a running transaction: inserting
      // -1.
      tx.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL CHECK (n >= 0))");
    });
  }

  std::string shell(const std::string& sql) { return testing::sqliteShell(database_.path(), sql); }

  // Declared before the database because the constructor builds the file's path from it, and
  // because members are destroyed in reverse order, which closes the database before its folder
  // goes.
  testing::TempDir directory_;
  Database database_;
};

TEST_F(DatabaseTest, EveryConnectionRunsInWalModeWithForeignKeysAndTheBusyTimeout) {
  EXPECT_EQ(shell("PRAGMA journal_mode"), "wal");
  auto settings = [](Transaction& tx) {
    return std::vector<std::int64_t>{
        integer(tx, "SELECT foreign_keys AS value FROM pragma_foreign_keys"),
        integer(tx, "SELECT timeout AS value FROM pragma_busy_timeout")};
  };
  // Foreign keys on, and a timeout of 10,000 milliseconds.
  std::vector<std::int64_t> expected = {1, 10'000};
  EXPECT_EQ(database_.write(settings), expected);
  EXPECT_EQ(database_.read(settings), expected);
}

TEST_F(DatabaseTest, OpeningFailsWithSqlitesErrorForAMissingFolderOrAFileThatIsNoDatabase) {
  std::filesystem::path notADatabase = directory_ / "garbage.sqlite";
  // 4096 bytes without the header that a SQLite file starts with.
  std::ofstream(notADatabase) << std::string(4096, 'x');
  EXPECT_EQ(testing::thrownDatabaseError([&] {
              Database(directory_ / "missing" / "x.sqlite");
            }).resultCode(),
            SQLITE_CANTOPEN);
  EXPECT_EQ(testing::thrownDatabaseError([&] { Database database(notADatabase); }).resultCode(),
            SQLITE_NOTADB);
  // The failed open did not create the missing folder on the way.
  EXPECT_FALSE(std::filesystem::exists(directory_ / "missing"));
}

// The entries of `folder` other than `file` itself.
std::vector<std::string> besides(const std::filesystem::path& folder, const std::string& file) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() != file) names.push_back(entry.path().filename());
  }
  return names;
}

// The exit code of the helper's "open" job on `file`, run as the unprivileged user 65534.
int openAsOtherUser(const std::filesystem::path& file) {
  // Root passes over permission bits, so the helper has to run without root's user, group and
  // supplementary groups for the modes to count.
  testing::ChildProcess child("/usr/bin/setpriv",
                              {"--reuid=65534", "--regid=65534", "--clear-groups",
                               testing::testBinary("database_test_helper"), "open", file.string()});
  return child.wait();
}

// A writer that cannot write is refused at open, naming the file, before the write-ahead log or
// the shared memory is made beside the file (they would keep later writes failing).
TEST_F(DatabaseTest, AWriterThatCannotWriteTheFileOrItsFolderIsRefusedAtOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  namespace fs = std::filesystem;
  // Execute permission alone lets the other user pass through this folder to the case folders
  // without listing it.
  fs::permissions(directory_.path(), fs::perms::owner_all | fs::perms::others_exec);
  struct Case {
    const char* name;
    fs::perms folderMode;
    fs::perms fileMode;
    int exitCode;
  };
  const fs::perms all = fs::perms::all;
  const fs::perms readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
  // Such a folder can be read and entered by others, but they cannot create files in it, and
  // SQLite has to create its log there.
  const fs::perms listable = readable | fs::perms::group_exec | fs::perms::others_exec;
  // An exit status keeps only the low eight bits, so an extended code is reduced the same way:
  // SQLITE_READONLY_DIRECTORY is 1544, and 1544 % 256 = 8, the primary code SQLITE_READONLY.
  const Case cases[] = {
      {"read-only-file", all, readable, SQLITE_READONLY},
      {"read-only-folder", listable, all, SQLITE_READONLY_DIRECTORY % 256},
      {"writable", all, all, 0},
  };
  for (const Case& c : cases) {
    fs::path folder = directory_ / c.name;
    fs::create_directory(folder);
    {
      Database(folder / "test.sqlite").write([](Transaction&) {});
    }
    // Closing the last connection removed the log and the shared memory. This must hold before the
    // helper runs, or the same check after it would prove nothing about the helper.
    ASSERT_THAT(besides(folder, "test.sqlite"), ::testing::IsEmpty());
    fs::permissions(folder / "test.sqlite", c.fileMode);
    fs::permissions(folder, c.folderMode);
    EXPECT_EQ(openAsOtherUser(folder / "test.sqlite"), c.exitCode) << c.name;
    EXPECT_THAT(besides(folder, "test.sqlite"), ::testing::IsEmpty()) << c.name;
  }
}

// A relative path is a file in the working folder, also when it reads like a URI or a special
// name of SQLite.
TEST_F(DatabaseTest, ARelativePathIsOpenedExactlyAsGiven) {
  std::filesystem::path folder = directory_ / "relative";
  std::filesystem::create_directory(folder);
  // The working folder belongs to the whole process, so it is put back before the test ends.
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  // Read as a URI, the first name would open drive.sqlite read-only and the second would become "a
  // b.sqlite"; the third would make a database in memory and leave no file.
  for (const char* name : {"file:drive.sqlite?mode=ro", "file:a%20b.sqlite", ":memory:"}) {
    {
      Database database(name);
      database.write([](Transaction& tx) { tx.execute("CREATE TABLE t (id INTEGER)"); });
      database.read([](Transaction& tx) { EXPECT_EQ(rowCount(tx), 0); });
    }
    EXPECT_EQ(testing::sqliteShell(folder / name, "SELECT count(*) FROM t"), "0") << name;
  }
  std::filesystem::current_path(before);
  // Exactly these three names also means that no log or shared memory file was left behind by the
  // closed handles.
  EXPECT_THAT(besides(folder, ""),
              ::testing::UnorderedElementsAre("file:drive.sqlite?mode=ro", "file:a%20b.sqlite",
                                              ":memory:"));
}

TEST_F(DatabaseTest, AWriteCommitsAndReturnsTheFunctionsResult) {
  std::int64_t id = database_.write([](Transaction& tx) {
    EXPECT_EQ(tx.execute("INSERT INTO t (n) VALUES (?)", {5}), 1);
    // The identifier is taken while the transaction is still open and handed out as the function's
    // result.
    return tx.lastInsertRowId();
  });
  EXPECT_EQ(id, 1);
  EXPECT_EQ(shell("SELECT id, n FROM t"), "1|5");
}

TEST_F(DatabaseTest, AnExceptionRollsTheWholeWriteBackAndReachesTheCallerUnchanged) {
  // Not derived from std::exception, so neither the rollback nor the passing on may depend on that
  // base class.
  struct OwnError {
    int code;
  };
  try {
    database_.write([](Transaction& tx) {
      tx.execute("INSERT INTO t (n) VALUES (1)");
      // SQLite rolls schema changes back like rows, so this table has to vanish together with the
      // row before it.
      tx.execute("CREATE TABLE other (x)");
      throw OwnError{7};
    });
    FAIL() << "the error did not pass";
  } catch (const OwnError& error) {
    EXPECT_EQ(error.code, 7);
  }
  DatabaseError check = testing::thrownDatabaseError([&] {
    database_.write([](Transaction& tx) {
      tx.execute("INSERT INTO t (n) VALUES (1)");
      // Breaks the CHECK on n. The valid insert before it is undone too, and the error carries the
      // text of this statement, not of the first.
      tx.execute("INSERT INTO t (n) VALUES (-1)");
    });
  });
  EXPECT_EQ(check.extendedResultCode(), SQLITE_CONSTRAINT_CHECK);
  EXPECT_EQ(check.sql(), "INSERT INTO t (n) VALUES (-1)");
  EXPECT_EQ(
      shell("SELECT count(*) FROM t; SELECT count(*) FROM sqlite_master WHERE name = 'other'"),
      "0\n0");
  // The writer is usable again.
  database_.write([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (2)"); });
  EXPECT_EQ(shell("SELECT n FROM t"), "2");
}

TEST_F(DatabaseTest, AProcessCrashWriteCommitsWithoutSyncingAndTheNextWriteSyncsAgain) {
  // The level belongs to the connection, so it is asked for inside a write, on the connection that
  // commits. SQLite numbers them 1 for NORMAL and 2 for FULL.
  auto level = [](Transaction& tx) {
    return integer(tx, "SELECT synchronous AS value FROM pragma_synchronous");
  };
  const std::int64_t full = database_.write(level);
  ASSERT_GT(full, 1) << "this SQLite's default does not sync the log at commits";
  const std::int64_t relaxed = database_.write(
      [&](Transaction& tx) {
        tx.execute("INSERT INTO t (n) VALUES (1)");
        // Read inside the transaction, since the level is back at its old value by the next write.
        return level(tx);
      },
      Database::Durability::processCrash);
  EXPECT_EQ(relaxed, 1);  // NORMAL: no sync of the log at commit
  EXPECT_EQ(shell("SELECT n FROM t"), "1");
  EXPECT_EQ(database_.write(level), full);

  // A failed one sets the level back too.
  EXPECT_THROW(database_.write([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (-1)"); },
                               Database::Durability::processCrash),
               DatabaseError);
  EXPECT_EQ(database_.write(level), full);
  EXPECT_EQ(shell("SELECT n FROM t"), "1");
}

// The file system is cut off as a power loss would cut it, after writes that waited for no disk:
// those that a `sync` came after are there when it is mounted again, also one that another handle
// on the file (as another process has) committed.
TEST(DatabaseSyncTest, WritesThatWaitedForNoDiskSurviveAPowerCutOnceSynced) {
  if (!testing::PowerCutVolume::available()) GTEST_SKIP() << "needs root and loop devices";
  testing::PowerCutVolume disk;
  const std::filesystem::path file = disk.path() / "test.sqlite";
  {
    Database database(file);
    database.write([](Transaction& tx) { tx.execute("CREATE TABLE t (n INTEGER NOT NULL)"); });
    disk.syncAll();
    for (int n : {1, 2}) {
      database.write([&](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (?)", {n}); },
                     Database::Durability::processCrash);
    }
    database.sync();
    Database other(file);
    // Row 3 is committed by the other handle, after the first sync. The second sync has to cover
    // it although its own handle has written nothing since.
    other.write([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (3)"); },
                Database::Durability::processCrash);
    database.sync();
    // A sync inside the handle's own write is refused with std::logic_error.
    EXPECT_THROW(database.write([&](Transaction&) { database.sync(); }), std::logic_error);
    // The cut comes while both handles are open. Closing the last one would move the log into the
    // database file and could hide a sync that did nothing.
    disk.cut();
  }
  disk.remount();
  EXPECT_EQ(testing::sqliteShell(file, "SELECT group_concat(n) FROM t"), "1,2,3");
}

TEST_F(DatabaseTest, ReadTransactionsCannotWrite) {
  DatabaseError error = testing::thrownDatabaseError(
      [&] { database_.read([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (1)"); }); });
  EXPECT_EQ(error.resultCode(), SQLITE_READONLY);
  EXPECT_EQ(shell("SELECT count(*) FROM t"), "0");
}

TEST_F(DatabaseTest, AReadSeesOneSnapshotWhileAWriterCommits) {
  // The two promises force one order: the first count, then the commit on the other thread, then
  // the second count in the same read transaction.
  std::promise<void> firstReadDone;
  std::promise<void> writeDone;
  std::thread writer([&] {
    firstReadDone.get_future().wait();
    database_.write([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (1)"); });
    writeDone.set_value();
  });
  auto counts = database_.read([&](Transaction& tx) {
    // In WAL mode a deferred transaction fixes its snapshot at its first read and not at BEGIN, so
    // this count has to come before the writer is let go.
    std::int64_t before = rowCount(tx);
    firstReadDone.set_value();
    writeDone.get_future().wait();
    return std::pair(before, rowCount(tx));
  });
  writer.join();
  EXPECT_EQ(counts.first, 0);
  // Still 0 although the row is committed by now; only the next read transaction sees it.
  EXPECT_EQ(counts.second, 0);
  EXPECT_EQ(database_.read(rowCount), 1);
}

TEST_F(DatabaseTest, ReadsRunAtTheSameTimeAndBesideAWrite) {
  // Each read waits inside its transaction until all three transactions are open: this only ends
  // when the reads and the write run at the same time.
  std::latch allOpen(3);
  auto read = [&] {
    return database_.read([&](Transaction& tx) {
      // Counted before the wait. The insert follows the latch, which opens only after both reads
      // have counted, so each of them gets 0.
      std::int64_t count = rowCount(tx);
      allOpen.arrive_and_wait();
      return count;
    });
  };
  // std::launch::async is needed: a deferred read would start only at get(), while this thread
  // would wait at the latch inside the write for good.
  auto first = std::async(std::launch::async, read);
  auto second = std::async(std::launch::async, read);
  database_.write([&](Transaction& tx) {
    allOpen.arrive_and_wait();
    tx.execute("INSERT INTO t (n) VALUES (1)");
  });
  EXPECT_EQ(first.get() + second.get(), 0);
}

TEST_F(DatabaseTest, WritesFromManyThreadsRunOneAtATimeAndNoneIsLost) {
  constexpr int kThreads = 8;
  constexpr int kWrites = 40;
  database_.write([](Transaction& tx) { tx.execute("INSERT INTO t (id, n) VALUES (1, 0)"); });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kWrites; ++j) {
        database_.write([](Transaction& tx) {
          // Reading and updating form one write. If two of them overlapped, both could read the
          // same n and one step would be lost; the total has to be 8 * 40 = 320.
          std::int64_t n = integer(tx, "SELECT n AS value FROM t WHERE id = 1");
          tx.execute("UPDATE t SET n = ? WHERE id = 1", {n + 1});
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shell("SELECT n FROM t"), std::to_string(kThreads * kWrites));
}

TEST_F(DatabaseTest, UsingTheSameDatabaseInsideItsOwnTransactionIsRefused) {
  // Waiting for the outer transaction on the same thread would never end, so nested use throws
  // std::logic_error instead.
  auto nestedWrite = [&](Transaction&) { database_.write([](Transaction&) {}); };
  auto nestedRead = [&](Transaction&) { database_.read([](Transaction&) {}); };
  EXPECT_THROW(database_.write(nestedWrite), std::logic_error);
  EXPECT_THROW(database_.write(nestedRead), std::logic_error);
  EXPECT_THROW(database_.read(nestedWrite), std::logic_error);
  // Another database on the same file is a different handle and may be used.
  Database other(database_.path());
  // In WAL mode an open read does not block a writer on another connection, so this ends even on a
  // single thread.
  database_.read([&](Transaction&) { other.write([](Transaction&) {}); });
  // The refusals above left the handle usable.
  database_.write([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (1)"); });
}

TEST_F(DatabaseTest, AWriteWaitsForTheWriteLockOfAnotherConnectionAndThenFailsBusy) {
  DatabaseConfiguration impatient;
  // Short, so that the test need not sit out the normal timeout of ten seconds.
  impatient.busyTimeout = 200ms;
  Database other(database_.path(), impatient);
  std::promise<void> locked;
  std::promise<void> finish;
  std::thread holder([&] {
    database_.write([&](Transaction& tx) {
      tx.execute("INSERT INTO t (n) VALUES (1)");
      // Signalled from inside the transaction, so the lock is surely held when the other handle
      // tries; it stays held until `finish` is set.
      locked.set_value();
      finish.get_future().wait();
    });
  });
  locked.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  // The function writes nothing and still meets the lock, so a write asks for it whatever its
  // function does.
  DatabaseError error = testing::thrownDatabaseError([&] { other.write([](Transaction&) {}); });
  auto waited = std::chrono::steady_clock::now() - start;
  finish.set_value();
  holder.join();
  EXPECT_EQ(error.resultCode(), SQLITE_BUSY);
  // Somewhat below the 200 ms set above, which leaves room for coarse timers while still telling a
  // wait from an immediate failure.
  EXPECT_GE(waited, 150ms);
  // Once the lock is free the other handle writes.
  other.write([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (2)"); });
  EXPECT_EQ(shell("SELECT group_concat(n) FROM t"), "1,2");
}

TEST_F(DatabaseTest, TwoProcessesWritingAtOnceNeitherFailNorLoseAWrite) {
  constexpr int kProcesses = 3;
  constexpr int kWrites = 60;
  database_.write([](Transaction& tx) {
    tx.execute("CREATE TABLE counter (id INTEGER PRIMARY KEY, value INTEGER NOT NULL)");
    tx.execute("INSERT INTO counter VALUES (1, 0)");
    tx.execute("CREATE TABLE log (process INTEGER NOT NULL, step INTEGER NOT NULL)");
  });
  testing::GatedProcesses helpers(testing::testBinary("database_test_helper"), kProcesses,
                                  {"count", database_.path().string(), std::to_string(kWrites)});
  helpers.release();
  EXPECT_THAT(helpers.waitAll(), ::testing::Each(0));
  // With 3 processes of 60 steps the shell prints 180 for the counter, then 180|3 for the log: no
  // step is lost and all three processes took part.
  EXPECT_EQ(shell("SELECT value FROM counter; SELECT count(*), count(DISTINCT process) FROM log"),
            std::to_string(kProcesses * kWrites) + "\n" + std::to_string(kProcesses * kWrites) +
                "|" + std::to_string(kProcesses));
}

TEST_F(DatabaseTest, ASqlTextMayHoldOnlyOneStatementAndTakesExactlyItsArguments) {
  auto run = [&](const std::string& sql, const Arguments& arguments) {
    return testing::thrownDatabaseError(
        [&] { database_.write([&](Transaction& tx) { tx.execute(sql, arguments); }); });
  };
  EXPECT_EQ(run("INSERT INTO t (n) VALUES (1); DROP TABLE t", {}).resultCode(), SQLITE_MISUSE);
  EXPECT_EQ(run("INSERT INTO t (n) VALUES (?)", {}).resultCode(), SQLITE_RANGE);
  EXPECT_EQ(run("INSERT INTO t (n) VALUES (?)", {1, 2}).resultCode(), SQLITE_RANGE);
  // No row was kept, and that the query works at all shows that t was not dropped.
  EXPECT_EQ(shell("SELECT count(*) FROM t"), "0");
  // Trailing white space, a semicolon and comments are no second statement.
  database_.write([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (1);  -- done\n"); });
  EXPECT_EQ(shell("SELECT count(*) FROM t"), "1");
}

TEST_F(DatabaseTest, ValuesAreBoundAsTheyAreNeverReadAsSql) {
  database_.write([](Transaction& tx) {
    tx.execute("CREATE TABLE texts (id INTEGER PRIMARY KEY, text TEXT, data BLOB)");
    // Pasted into the statement, this text would close the literal and drop t. The empty Bytes has
    // to stay a blob of length 0; SQLite binds NULL when a blob is given as a null pointer, which
    // an empty container may have.
    tx.execute("INSERT INTO texts (text, data) VALUES (?, ?)", {"x'); DROP TABLE t; --", Bytes{}});
  });
  EXPECT_EQ(shell("SELECT text, typeof(data), length(data) FROM texts; SELECT count(*) FROM t"),
            "x'); DROP TABLE t; --|blob|0\n0");
}

TEST_F(DatabaseTest, ExecuteCountsOnlyTheRowsItsOwnStatementChanged) {
  database_.write([](Transaction& tx) {
    EXPECT_EQ(tx.execute("INSERT INTO t (n) VALUES (1), (2), (3)"), 3);
    // SQLite's own change counter keeps the value of the last INSERT, UPDATE or DELETE, so taken
    // as it is it would still say 3 here.
    EXPECT_EQ(tx.execute("CREATE TABLE empty (x)"), 0);
    // Rows 2 and 3 match and become 3 and 4; row 1 stays as it is.
    EXPECT_EQ(tx.execute("UPDATE t SET n = n + 1 WHERE n >= 2"), 2);
    EXPECT_EQ(tx.execute("DELETE FROM t WHERE n > 100"), 0);
    EXPECT_EQ(tx.execute("SELECT * FROM t"), 0);
  });
}

TEST_F(DatabaseTest, AStatementMayRunAgainInsideALoopOverItsOwnRows) {
  database_.write([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (1), (2), (3)"); });
  // Both loops use the same text. Sharing one prepared statement, the inner loop would rebind and
  // reset the outer one in the middle of its rows.
  const std::string sql = "SELECT n FROM t WHERE n >= ? ORDER BY n";
  std::vector<std::string> pairs;
  database_.read([&](Transaction& tx) {
    tx.forEachRow(sql, {1}, [&](const Row& outer) {
      std::int64_t n = outer.get<std::int64_t>("n");
      tx.forEachRow(sql, {n}, [&](const Row& inner) {
        pairs.push_back(std::to_string(n) + std::to_string(inner.get<std::int64_t>("n")));
      });
    });
  });
  // Outer row 1 meets 1, 2 and 3, outer row 2 meets 2 and 3, and outer row 3 meets only itself.
  EXPECT_THAT(pairs, ::testing::ElementsAre("11", "12", "13", "22", "23", "33"));
}

TEST_F(DatabaseTest, ColumnsAreFoundByNameInAnyOrderAndARepeatedNameIsItsFirstColumn) {
  database_.write([](Transaction& tx) {
    tx.execute("INSERT INTO t (n) VALUES (1)");
    tx.execute("INSERT INTO t (n) VALUES (2)");
  });
  // Read in select order, out of order and again, row after row: every name finds its own
  // column whatever was read before it.
  std::vector<std::string> reads = database_.read([](Transaction& tx) {
    std::vector<std::string> values;
    tx.forEachRow("SELECT n AS a, n * 10 AS b, n * 100 AS a, n * 1000 AS c FROM t ORDER BY n", {},
                  [&](const Row& row) {
                    // Goes forward, back, and twice to the same column. The name a occurs twice in
                    // the query, as n and as n * 100; for n = 2 it has to give 2 and not 200.
                    for (const char* name : {"a", "b", "a", "c", "c", "b", "a"}) {
                      values.push_back(std::to_string(row.get<std::int64_t>(name)));
                    }
                  });
    return values;
  });
  EXPECT_THAT(reads, ::testing::ElementsAre("1", "10", "1", "1000", "1000", "10", "1",  //
                                            "2", "20", "2", "2000", "2000", "20", "2"));
}

TEST_F(DatabaseTest, TextIsReadInPlaceOnlyFromTextValues) {
  // Owns its strings, because text() gives views into memory that SQLite keeps only while the row
  // is current.
  struct Read {
    std::optional<std::string> text;
    std::optional<std::string> integer;
    std::optional<std::string> null;
    Date date;
  };
  Read read = database_.read([](Transaction& tx) {
    return *tx.fetchOne(
        "SELECT 'caf\xC3\xA9' AS word, 7 AS number, NULL AS absent, "
        "'2024-03-09 17:05:02.123' AS day",
        {}, [](const Row& row) {
          auto copy = [](std::optional<std::string_view> view) {
            return view ? std::optional<std::string>(*view) : std::nullopt;
          };
          return Read{copy(row.text("word")), copy(row.text("number")), copy(row.text("absent")),
                      row.get<Date>("day")};
        });
  });
  EXPECT_EQ(read.text, "caf\xC3\xA9");
  // The number 7 is not turned into "7": text() answers with no value for an integer just as for
  // NULL.
  EXPECT_EQ(read.integer, std::nullopt);
  EXPECT_EQ(read.null, std::nullopt);
  EXPECT_EQ(DateForm::format(read.date), "2024-03-09 17:05:02.123");
  DatabaseError missing = testing::thrownDatabaseError([&] {
    database_.read([](Transaction& tx) {
      return tx.fetchOne("SELECT 1 AS one", {}, [](const Row& row) { return row.text("two"); });
    });
  });
  // A name that the query lacks is an error, unlike a column that is there but holds no text.
  EXPECT_EQ(missing.kind(), DatabaseError::Kind::decoding);
}

TEST_F(DatabaseTest, ACachedQueryReadsColumnsThatAMigrationAppendedSinceItWasPrepared) {
  auto columns = [](Transaction& tx) {
    return tx.fetchOne("SELECT * FROM t", {},
                       [](const Row& row) { return row.hasColumn("extra"); });
  };
  // The query needs a row: without one fetchOne returns an empty optional, which equals neither
  // false nor true.
  database_.write([](Transaction& tx) { tx.execute("INSERT INTO t (n) VALUES (1)"); });
  EXPECT_EQ(database_.read(columns), false);
  Database other(database_.path());
  // Changed through another handle, so the first one is not told. Its prepared SELECT * was made
  // for two columns and has to notice the third by itself, and column names remembered from the
  // first run would be out of date.
  other.write([](Transaction& tx) { tx.execute("ALTER TABLE t ADD COLUMN extra TEXT"); });
  EXPECT_EQ(database_.read(columns), true);
}

}  // namespace
}  // namespace varnel
