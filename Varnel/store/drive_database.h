// Varnel/store/drive_database.h
//
// The core library's handle on the drive's one local SQLite database, "drive.sqlite" in the shared
// container: opening it, with its schema and ordered migrations. Every process of the product opens
// the same file; they coordinate only through the database's own locking (write-ahead log:
// concurrent readers, one writer at a time).
//
// Opening migrates the file to the current schema before the handle is returned, so no caller
// ever sees an unmigrated file.

#ifndef VARNEL_STORE_DRIVE_DATABASE_H_
#define VARNEL_STORE_DRIVE_DATABASE_H_

#include <filesystem>
#include <memory>

#include "Varnel/platform/clock.h"
#include "Varnel/platform/database.h"
#include "Varnel/platform/database_migrator.h"
#include "Varnel/store/app_group.h"

namespace varnel {

// Immutable after construction and thread-safe: any number of threads may call any operation at
// once (reads run side by side on the pool's readers; writes one at a time on its writer). The
// in-transaction forms run on the calling thread inside the caller's transaction.
class DriveDatabase final {
 public:
  // ---- Opening ----------------------------------------------------------------------------

  // Makes sure the container's folders exist (`AppGroup::ensureDirectories`), then opens
  // `group.databaseURL()` as `open(path)` does. Throws the folders'
  // std::filesystem::filesystem_error (opening nothing), or what `open(path)` throws.
  static std::shared_ptr<DriveDatabase> open(
      const AppGroup& group, std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

  // Opens the database file at `file` (creating it, with mode 0600, when it does not exist; its
  // folder must exist) in write-ahead-log mode with foreign keys on and a 10-second busy time-out,
  // and migrates it to the current schema before returning. Safe when several processes open one
  // new file at the same moment. Throws DatabaseError when the file cannot be opened, is not a
  // database, or a migration fails (no handle is returned then; the next open tries the pending
  // migrations again).
  static std::shared_ptr<DriveDatabase> open(
      const std::filesystem::path& file,
      std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

  // Takes `writer` (a database the caller configured itself; REQUIRES: not null) and applies
  // `migrator()` to it. `clock` gives the current time that operations store (creation of local
  // rows, pins, the cursor's time, `writeUpload`). Throws DatabaseError when a migration fails.
  explicit DriveDatabase(std::shared_ptr<Database> writer,
                         std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

  DriveDatabase(const DriveDatabase&) = delete;
  DriveDatabase& operator=(const DriveDatabase&) = delete;

  // The five migrations, in the order "v1", "v2-e2e", "v3-upload-dirty", "v4-upload-version",
  // "v5-upload-replaces". Built once; shared.
  static const DatabaseMigrator& migrator();

  // The access layer's database: its `write` opens a write transaction for the in-transaction
  // forms below, its `read` a read transaction (it is also this handle's reader).
  Database& writer() const noexcept { return *writer_; }

  // The clock whose `now()` the operations store.
  const Clock& clock() const noexcept { return *clock_; }

 private:
  // Constant after construction.
  std::shared_ptr<Database> writer_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace varnel

#endif  // VARNEL_STORE_DRIVE_DATABASE_H_
