// Varnel/store/pending_rename.h
//
// One row of the table "pending_renames": the name and folder a user gave a file while the server
// session of its first upload already named it otherwise. The session creates the file under the
// name it was opened with; the row keeps what the user last acknowledged until the server has it
// too, so that neither the completion nor a change pulled from the server meanwhile puts the old
// name back, and so that a process killed in between still sends it. A plain value.

#ifndef VARNEL_STORE_PENDING_RENAME_H_
#define VARNEL_STORE_PENDING_RENAME_H_

#include <cstdint>
#include <optional>
#include <string>

namespace varnel {

struct PendingRename {
  std::int64_t inode = 0;             // the file's node row; the key
  std::string name;                   // the name the user gave it last
  std::string parentId;               // the folder's server id, "root" at the top
  std::int64_t revision = 0;          // grows with every rename recorded for the row
  std::optional<std::string> nodeId;  // the node row's server id (read from "nodes"); absent
                                      // until the upload has completed

  friend bool operator==(const PendingRename&, const PendingRename&) = default;
};

}  // namespace varnel

#endif  // VARNEL_STORE_PENDING_RENAME_H_
