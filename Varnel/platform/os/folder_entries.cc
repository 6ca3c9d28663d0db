#include "Varnel/platform/os/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace varnel {

std::vector<std::string> folderEntryNames(const FileDescriptor& folder) {
  std::vector<std::string> names;
  int listing;
  do {
    listing = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (listing < 0 && errno == EINTR);
  if (listing < 0) return names;
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);  // closes `listing` as well
  return names;
}

}  // namespace varnel
