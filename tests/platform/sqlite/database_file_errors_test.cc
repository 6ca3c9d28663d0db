// What a database error tells of the file call that failed beneath SQLite, so that its callers can
// answer a full disk or a quota as such rather than as a plain I/O error.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "Varnel/platform/sqlite/database.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

// Writes a row of `bytes` bytes into table t.
void writeRow(Database& database, std::int64_t bytes) {
  database.write(
      [&](Transaction& tx) { tx.execute("INSERT INTO t (b) VALUES (zeroblob(?))", {bytes}); });
}

// The soft file-size limit of this process lowered to `bytes` while it lives; a write past it
// then fails with EFBIG (its signal ignored) instead of ending the process.
class FileSizeLimit final {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

TEST(DatabaseFileErrorsTest, AFailedWriteKeepsTheErrnoBeneathIt) {
  testing::TempDir folder;
  Database database(folder / "test.sqlite");
  database.write([](Transaction& tx) { tx.execute("CREATE TABLE t (b BLOB)"); });
  DatabaseError error = testing::thrownDatabaseError([&] {
    FileSizeLimit limit(256 * 1024);
    writeRow(database, 1024 * 1024);
  });
  EXPECT_EQ(error.resultCode(), SQLITE_IOERR) << error.what();
  EXPECT_EQ(error.systemErrno(), EFBIG);
  // Errors that no file call caused carry none.
  EXPECT_EQ(testing::thrownDatabaseError([&] {
              database.write([](Transaction& tx) { tx.execute("INSERT INTO missing VALUES (1)"); });
            }).systemErrno(),
            0);
}

TEST(DatabaseFileErrorsTest, AWriteOnAFullDiskIsSqliteFull) {
  testing::SmallTmpfs disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  Database database(disk / "test.sqlite");
  database.write([](Transaction& tx) { tx.execute("CREATE TABLE t (b BLOB)"); });
  disk.fill("filler");
  EXPECT_EQ(testing::thrownDatabaseError([&] { writeRow(database, 4096); }).resultCode(),
            SQLITE_FULL);
}

}  // namespace
}  // namespace varnel
