// Varnel/filesystem/rename_result.h
//
// The result of a rename: the item's final name and its inode afterwards, which differs from the
// one before when the item moved between the database and the items kept only on this machine. A
// plain value: copyable, comparable and hashable.

#ifndef VARNEL_FILESYSTEM_RENAME_RESULT_H_
#define VARNEL_FILESYSTEM_RENAME_RESULT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Varnel/store/record_hash.h"

namespace varnel {

struct RenameResult {
  std::string name;
  std::uint64_t inode = 0;

  friend bool operator==(const RenameResult&, const RenameResult&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::RenameResult> {
  std::size_t operator()(const varnel::RenameResult& r) const noexcept {
    return varnel::hashRecordFields(r.name, r.inode);
  }
};

#endif  // VARNEL_FILESYSTEM_RENAME_RESULT_H_
