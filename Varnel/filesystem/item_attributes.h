// Varnel/filesystem/item_attributes.h
//
// The attributes of one item of the mounted volume, as the file-system core answers them to
// attribute, lookup, create and set-attribute calls and carries them in directory entries. A
// plain value: copyable, comparable and hashable over every field in declaration order. What the
// core puts into each field is the core's business; this type only carries it.

#ifndef VARNEL_FILESYSTEM_ITEM_ATTRIBUTES_H_
#define VARNEL_FILESYSTEM_ITEM_ATTRIBUTES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Varnel/platform/base/date.h"
#include "Varnel/store/record_hash.h"

namespace varnel {

struct ItemAttributes {
  // The two kinds of item, in this order.
  enum class Kind { file, directory };

  std::uint64_t inode = 0;
  std::uint64_t parentInode = 0;  // the containing directory; 1 for the root
  std::string name;               // empty for the root
  Kind kind = Kind::file;
  std::uint64_t size = 0;           // logical size in bytes; 0 for directories
  std::uint64_t allocatedSize = 0;  // bytes held on this machine, a multiple of 4096
  std::uint32_t mode = 0;           // type and permission bits as in stat(2)
  std::uint32_t linkCount = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  Date birthTime{};
  Date modifyTime{};  // last change of the content
  Date changeTime{};  // last change of the item
  Date accessTime{};

  bool isDirectory() const noexcept { return kind == Kind::directory; }

  friend bool operator==(const ItemAttributes&, const ItemAttributes&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::ItemAttributes> {
  std::size_t operator()(const varnel::ItemAttributes& a) const noexcept {
    return varnel::hashRecordFields(a.inode, a.parentInode, a.name, a.kind, a.size, a.allocatedSize,
                                    a.mode, a.linkCount, a.uid, a.gid, a.birthTime, a.modifyTime,
                                    a.changeTime, a.accessTime);
  }
};

#endif  // VARNEL_FILESYSTEM_ITEM_ATTRIBUTES_H_
