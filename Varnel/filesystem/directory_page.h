// Varnel/filesystem/directory_page.h
//
// One call's worth of a directory listing: its entries in page order and the verifier that tells
// the caller whether listings may have changed between two pages. Plain values: copyable,
// comparable and hashable over every field in declaration order (an entry's attributes with their
// presence, a page's entries element by element).

#ifndef VARNEL_FILESYSTEM_DIRECTORY_PAGE_H_
#define VARNEL_FILESYSTEM_DIRECTORY_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/filesystem/item_attributes.h"
#include "Varnel/store/record_hash.h"

namespace varnel {

struct DirectoryEntry {
  std::string name;  // "." and ".." included
  ItemAttributes::Kind kind = ItemAttributes::Kind::file;
  std::uint64_t inode = 0;
  // Where the next page starts when this value is passed back: 1 for ".", 2 for "..", otherwise
  // the inode.
  std::uint64_t cookie = 0;
  std::optional<ItemAttributes> attributes;  // only when the caller asked for attributes

  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

struct DirectoryPage {
  std::vector<DirectoryEntry> entries;
  // The core's change counter when the page was made; another value on a later page means that
  // listings may have changed in between.
  std::uint64_t verifier = 0;

  friend bool operator==(const DirectoryPage&, const DirectoryPage&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::DirectoryEntry> {
  std::size_t operator()(const varnel::DirectoryEntry& e) const noexcept {
    return varnel::hashRecordFields(e.name, e.kind, e.inode, e.cookie, e.attributes);
  }
};

template <>
struct std::hash<varnel::DirectoryPage> {
  std::size_t operator()(const varnel::DirectoryPage& page) const noexcept {
    return varnel::hashRecordFields(page.entries, page.verifier);
  }
};

#endif  // VARNEL_FILESYSTEM_DIRECTORY_PAGE_H_
