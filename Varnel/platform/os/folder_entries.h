// Varnel/platform/os/folder_entries.h
//
// The names in a folder, listed by its open descriptor (a DIR stream of its own), for readers that
// must not be turned elsewhere by a path: the names only, in listing order.

#ifndef VARNEL_PLATFORM_OS_FOLDER_ENTRIES_H_
#define VARNEL_PLATFORM_OS_FOLDER_ENTRIES_H_

#include <string>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// The names of the entries of the open `folder`, in listing order, "." and ".." left out; empty
// when the folder cannot be listed. Each call lists from the start on a descriptor of its own,
// whatever `folder` has read before, and leaves `folder` open.
std::vector<std::string> folderEntryNames(const FileDescriptor& folder);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_FOLDER_ENTRIES_H_
