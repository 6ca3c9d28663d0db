// Varnel/filesystem/remote_changes.h
//
// What one check for changes made elsewhere found: items whose rows are gone, files whose version
// changed, and directories whose listing changed. A plain value: copyable, comparable and hashable
// over its three lists, element by element.

#ifndef VARNEL_FILESYSTEM_REMOTE_CHANGES_H_
#define VARNEL_FILESYSTEM_REMOTE_CHANGES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Varnel/store/record_hash.h"

namespace varnel {

struct RemoteChanges {
  std::vector<std::uint64_t> removedInodes;         // ascending
  std::vector<std::uint64_t> contentChangedInodes;  // ascending
  // Volume-relative paths, components joined by "/", the root as ""; ascending.
  std::vector<std::string> changedDirectoryPaths;

  bool isEmpty() const noexcept {
    return removedInodes.empty() && contentChangedInodes.empty() && changedDirectoryPaths.empty();
  }

  friend bool operator==(const RemoteChanges&, const RemoteChanges&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::RemoteChanges> {
  std::size_t operator()(const varnel::RemoteChanges& c) const noexcept {
    return varnel::hashRecordFields(c.removedInodes, c.contentChangedInodes,
                                    c.changedDirectoryPaths);
  }
};

#endif  // VARNEL_FILESYSTEM_REMOTE_CHANGES_H_
