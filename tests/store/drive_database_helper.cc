// A helper program for the database tests: several copies of it use one database file at the same
// moment from separate processes. Each copy waits for the end of its standard input (the test's
// start signal), runs one job and exits 0, or prints the error and exits 1:
//
//   drive_database_helper open <file>
//       opens <file> (perhaps not there yet), which creates and migrates it.
//   drive_database_helper write <file> <tag> <n>
//       opens <file> before the signal, then runs n write transactions, each storing the server
//       node "<tag>-<i>" (as the sync engine applies one) and counting one more attempt in upload
//       row 1 (a read-modify-write).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "Varnel/models/drive_node.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/upload_record.h"
#include "tests/store/store_test_support.h"

namespace {

using varnel::DriveDatabase;
using varnel::Transaction;

void waitForStartSignal() {
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

void write(const std::string& file, const std::string& tag, int count) {
  auto database = DriveDatabase::open(file);
  waitForStartSignal();
  for (int i = 0; i < count; ++i) {
    database->writer().write([&](Transaction& tx) {
      database->applyRemote(
          tx, varnel::testing::serverNode(tag + "-" + std::to_string(i), std::nullopt, tag));
      auto counted = varnel::modifyUploadRecord(
          tx, 1, [](varnel::UploadRecord& upload) { ++upload.attempts; }, database->clock());
      if (!counted) throw std::runtime_error("upload row 1 is missing");
    });
    // Gives the other processes, which wait in SQLite's busy handler, a chance at the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string job = argc > 1 ? argv[1] : "";
  try {
    if (job == "open" && argc == 3) {
      waitForStartSignal();
      DriveDatabase::open(std::string(argv[2]));
    } else if (job == "write" && argc == 5) {
      write(argv[2], argv[3], std::stoi(argv[4]));
    } else {
      std::fprintf(stderr, "usage: %s open <file> | write <file> <tag> <n>\n", argv[0]);
      return 2;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", job.c_str(), error.what());
    return 1;
  }
  return 0;
}
