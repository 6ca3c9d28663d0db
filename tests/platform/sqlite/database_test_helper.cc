// A helper program for the database tests: several copies of it use one database file at the same
// moment from separate processes. Each copy first waits for the end of its standard input (the
// test's start signal), then runs one of these jobs and exits 0, or prints the error and exits 1:
//
//   database_test_helper count <file> <n>
//       n write transactions, each reading the "counter" row, waiting a little while it holds the
//       write lock, writing the value plus one and adding a "log" row; a short pause between
//       transactions lets the copies' transactions interleave.
//   database_test_helper migrate <file>
//       opens <file> (perhaps not there yet) and applies the migrations "one", "two", "three".
//   database_test_helper open <file>
//       (starts at once) opens <file> and writes a table to it. Exits 0 when that worked; when
//       the open fails with a DatabaseError whose message names <file>, exits with the error's
//       extended result code modulo 256 (SQLITE_READONLY 8, SQLITE_READONLY_DIRECTORY 6); 1 else.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "Varnel/platform/sqlite/database.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/platform/sqlite/database_migrator.h"

namespace {

using varnel::Row;
using varnel::Transaction;

void waitForStartSignal() {
  char byte;
  while (read(STDIN_FILENO, &byte, 1) != 0) {
  }
}

void count(const std::string& path, int iterations) {
  varnel::Database database(path);
  waitForStartSignal();
  for (int i = 0; i < iterations; ++i) {
    database.write([&](Transaction& tx) {
      auto value = tx.fetchOne("SELECT value FROM counter WHERE id = 1", {},
                               [](const Row& row) { return row.get<std::int64_t>("value"); });
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      tx.execute("UPDATE counter SET value = ? WHERE id = 1", {value.value() + 1});
      tx.execute("INSERT INTO log (process, step) VALUES (?, ?)", {getpid(), i});
    });
    // Gives the other processes, which wait in SQLite's busy handler, a chance at the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void migrate(const std::string& path) {
  waitForStartSignal();
  varnel::DatabaseMigrator migrator;
  migrator.registerMigration("one", [](Transaction& tx) {
    tx.execute("CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    tx.execute("INSERT INTO things (name) VALUES ('seed')");
  });
  migrator.registerMigration(
      "two", [](Transaction& tx) { tx.execute("ALTER TABLE things ADD COLUMN extra TEXT"); });
  migrator.registerMigration(
      "three", [](Transaction& tx) { tx.execute("CREATE TABLE more (id INTEGER PRIMARY KEY)"); });
  varnel::Database database(path);
  migrator.migrate(database);
}

int open(const std::string& path) {
  try {
    varnel::Database database(path);
    database.write([](Transaction& tx) { tx.execute("CREATE TABLE IF NOT EXISTS opened (id)"); });
    return 0;
  } catch (const varnel::DatabaseError& error) {
    std::fprintf(stderr, "open: %s\n", error.what());
    if (error.message().find(path) == std::string::npos) return 1;
    return error.extendedResultCode() % 256;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string job = argc > 1 ? argv[1] : "";
  try {
    if (job == "count" && argc == 4) {
      count(argv[2], std::stoi(argv[3]));
    } else if (job == "migrate" && argc == 3) {
      migrate(argv[2]);
    } else if (job == "open" && argc == 3) {
      return open(argv[2]);
    } else {
      std::fprintf(stderr, "usage: %s count <file> <n> | migrate <file> | open <file>\n", argv[0]);
      return 2;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", job.c_str(), error.what());
    return 1;
  }
  return 0;
}
