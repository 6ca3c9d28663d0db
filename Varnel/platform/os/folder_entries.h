// Varnel/platform/os/folder_entries.h
//
// The names in a folder, listed by its open descriptor (a DIR stream of its own), for readers that
// must not be turned elsewhere by a path: the names only, in listing order.

#ifndef VARNEL_PLATFORM_OS_FOLDER_ENTRIES_H_
#define VARNEL_PLATFORM_OS_FOLDER_ENTRIES_H_

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// One pass over the entries of an open folder, on a directory stream of its own: the caller's
// descriptor keeps its offset and stays open. "." and ".." are left out. Move-only; closes its
// stream on destruction. Not thread-safe.
class FolderListing final {
 public:
  struct Entry {
    std::string_view name;  // valid until the next call of `next`
    unsigned char type;     // DT_REG, DT_DIR, ...; DT_UNKNOWN where the file system does not say
  };

  // Lists `folder` from its start. A folder that cannot be listed lists nothing.
  explicit FolderListing(const FileDescriptor& folder);

  // The next entry, or none at the end (or when a read of the folder fails).
  std::optional<Entry> next();

 private:
  std::unique_ptr<DIR, int (*)(DIR*)> stream_;
};

// The names of the entries of the open `folder`, in listing order, "." and ".." left out; empty
// when the folder cannot be listed. Each call lists from the start on a descriptor of its own,
// whatever `folder` has read before, and leaves `folder` open.
std::vector<std::string> folderEntryNames(const FileDescriptor& folder);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_FOLDER_ENTRIES_H_
