// Varnel/cache/remote_file.h
//
// One version of one server file to read: the node id, the version id that all caching is keyed
// by, the plaintext size and, for end-to-end-encrypted content, the version's encryption
// information. A plain value: copyable, equal when all four fields are equal, hashable.
#ifndef VARNEL_CACHE_REMOTE_FILE_H_
#define VARNEL_CACHE_REMOTE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Varnel/models/drive_node.h"
#include "Varnel/store/node_record.h"

namespace varnel {

struct RemoteFile {
  std::string id;                     // the server node id
  std::string versionId;              // the server version id
  std::int64_t size = 0;              // plaintext bytes
  std::optional<FileEncryption> enc;  // absent for content stored in plaintext

  // The file a node row describes: only a file row with both a server id and a version id has
  // one (folders, local-only items and rows without a version have none). The row's `encrypted`
  // and `unreadable` flags are not consulted.
  static std::optional<RemoteFile> from(const NodeRecord& row);

  friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::RemoteFile> {
  std::size_t operator()(const varnel::RemoteFile& file) const noexcept;
};

#endif  // VARNEL_CACHE_REMOTE_FILE_H_
