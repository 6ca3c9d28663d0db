// Varnel/filesystem/node_changes.h
//
// The rows of the drive database that changed after a position of its log of row changes
// (DriveDatabase::kNodeChangeLogLength), as the file-system core reads them for an adapter that
// keeps a kernel's caches in step: each changed row once, with where it is now, and the folders
// whose listing the changes touched. A plain value: copyable and comparable.

#ifndef VARNEL_FILESYSTEM_NODE_CHANGES_H_
#define VARNEL_FILESYSTEM_NODE_CHANGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

struct NodeChanges {
  struct Row {
    std::uint64_t inode = 0;
    // The inode of the folder the row is in now and its name there; absent when the row is gone
    // (or its folder has no row), and `name` is then empty.
    std::optional<std::uint64_t> parentInode;
    std::string name;

    friend bool operator==(const Row&, const Row&) = default;
  };

  // False when the log no longer reaches back to the position asked after (or could not be read):
  // anything may have changed, and `rows` and `folders` are empty.
  bool complete = false;
  // The newest position the answer covers: the next read asks after it.
  std::uint64_t position = 0;
  std::vector<Row> rows;               // ascending by inode, one per inode
  std::vector<std::uint64_t> folders;  // ascending, each once: the folders the rows were or are in

  friend bool operator==(const NodeChanges&, const NodeChanges&) = default;
};

}  // namespace varnel

#endif  // VARNEL_FILESYSTEM_NODE_CHANGES_H_
