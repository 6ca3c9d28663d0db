// The operations of DriveDatabase on the table "unsynced_uploads".

#include <string>

#include "Varnel/store/drive_database.h"

namespace varnel {

// Remembers which upload rows may have content that has not reached the disk, one epoch per row.
// The first mark stands: marking a row again, even with another epoch, changes nothing and returns
// false. All but markAllSynced work on one upload id, inside the caller's transaction.
bool DriveDatabase::markUnsynced(Transaction& tx, std::int64_t uploadId,
                                 const std::string& epoch) const {
  return tx.execute(
             "INSERT INTO unsynced_uploads (uploadId, epoch) VALUES (?, ?) "
             "ON CONFLICT (uploadId) DO NOTHING",
             {uploadId, epoch}) > 0;
}

std::optional<std::string> DriveDatabase::unsyncedEpoch(Transaction& tx,
                                                        std::int64_t uploadId) const {
  return tx.fetchOne("SELECT epoch FROM unsynced_uploads WHERE uploadId = ?", {uploadId},
                     [](const Row& row) { return row.get<std::string>("epoch"); });
}

// Both id and epoch must match, so a row marked in another epoch keeps its entry and false comes
// back.
bool DriveDatabase::markSynced(Transaction& tx, std::int64_t uploadId,
                               const std::string& epoch) const {
  return tx.execute("DELETE FROM unsynced_uploads WHERE uploadId = ? AND epoch = ?",
                    {uploadId, epoch}) > 0;
}

std::int64_t DriveDatabase::markAllSynced(Transaction& tx, const std::string& epoch) const {
  return tx.execute("DELETE FROM unsynced_uploads WHERE epoch = ?", {epoch});
}

}  // namespace varnel
