#include "Varnel/store/drive_database.h"

#include <stdexcept>
#include <utility>

#include "Varnel/platform/os/private_file.h"

namespace varnel {

std::shared_ptr<DriveDatabase> DriveDatabase::open(const AppGroup& group,
                                                   std::shared_ptr<const Clock> clock) {
  group.ensureDirectories();
  return open(group.databaseURL(), std::move(clock));
}

std::shared_ptr<DriveDatabase> DriveDatabase::open(const std::filesystem::path& file,
                                                   std::shared_ptr<const Clock> clock) {
  // The file holds decrypted names: it is made owner-only before SQLite creates it with its
  // default mode. The log and shared-memory files take the database file's mode.
  createPrivateFileIfMissing(file);
  auto writer = std::make_shared<Database>(
      file, DatabaseConfiguration{.busyTimeout = std::chrono::seconds(10), .foreignKeys = true});
  return std::make_shared<DriveDatabase>(std::move(writer), std::move(clock));
}

DriveDatabase::DriveDatabase(std::shared_ptr<Database> writer, std::shared_ptr<const Clock> clock)
    : writer_(std::move(writer)), clock_(std::move(clock)) {
  if (writer_ == nullptr) throw std::invalid_argument("DriveDatabase needs a database");
  if (clock_ == nullptr) throw std::invalid_argument("DriveDatabase needs a clock");
  migrator().migrate(*writer_);
}

}  // namespace varnel
