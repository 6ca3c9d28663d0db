// tests/store/store_test_support.h
//
// Small builders for the database tests: server nodes with the fields a test cares about, and
// dates written the way the stored date text reads.

#ifndef TESTS_STORE_STORE_TEST_SUPPORT_H_
#define TESTS_STORE_STORE_TEST_SUPPORT_H_

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "Varnel/models/drive_node.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/store/node_record.h"
#include "Varnel/store/upload_record.h"

namespace varnel {

// Readable failure messages: a record as its stored values, column by column.
template <typename Record>
void printStoredValues(const RecordTable<Record>& table, const Record& record, std::ostream* out) {
  Arguments values = table.storedValues(record);
  *out << "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    *out << (i == 0 ? "" : ", ") << table.columns()[i] << ": " << values[i].describe();
  }
  *out << "}";
}
inline void PrintTo(const NodeRecord& record, std::ostream* out) {
  printStoredValues(nodeRecordTable(), record, out);
}
inline void PrintTo(const UploadRecord& record, std::ostream* out) {
  printStoredValues(uploadRecordTable(), record, out);
}

}  // namespace varnel

namespace varnel::testing {

// A date in UTC; `fraction` is added below the second.
inline Date utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                std::chrono::nanoseconds fraction = {}) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + fraction;
}

// A server node that is neither trashed nor deleted, with no parent (directly in the root) unless
// `parentId` is given; `name` absent makes it unreadable.
inline DriveNode serverNode(std::string id, std::optional<std::string> parentId,
                            std::optional<std::string> name,
                            DriveNodeType type = DriveNodeType::file) {
  return DriveNode{.id = std::move(id),
                   .parentId = std::move(parentId),
                   .type = type,
                   .name = std::move(name),
                   .size = 0,
                   .mimeType = std::nullopt,
                   .versionId = std::nullopt,
                   .sha256 = std::nullopt,
                   .seq = 0,
                   .createdAt = utc(2024, 1, 1),
                   .updatedAt = utc(2024, 1, 1),
                   .trashedAt = std::nullopt,
                   .deleted = false,
                   .encrypted = false,
                   .encryptedName = std::nullopt,
                   .enc = std::nullopt};
}

inline DriveNode serverFolder(std::string id, std::optional<std::string> parentId,
                              std::string name) {
  return serverNode(std::move(id), std::move(parentId), std::move(name), DriveNodeType::folder);
}

// `count` files that wait for their first upload in the folder `folderInode` (which has a server
// id), in one transaction: local-only rows named "new-<i>.txt", each with a pending upload row.
inline void addFilesWaitingForUpload(const DriveDatabase& database, std::int64_t folderInode,
                                     int count) {
  database.writer().write([&](Transaction& tx) {
    for (int i = 0; i < count; ++i) {
      NodeRecord row =
          database.createLocal(tx, folderInode, "new-" + std::to_string(i) + ".txt", std::nullopt);
      database.insertUpload(
          tx, UploadRecord(std::nullopt, *row.inode, "w" + std::to_string(i), std::nullopt,
                           row.parentId.value_or(""), row.name, 0, std::nullopt, std::nullopt,
                           UploadStatus::pending, database.clock().now()));
    }
  });
}

}  // namespace varnel::testing

#endif  // TESTS_STORE_STORE_TEST_SUPPORT_H_
