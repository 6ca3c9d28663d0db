// Varnel/platform/os/private_folder.h
//
// Lists, reads and removes the entries of a request folder that the product's processes pass files
// through. The folder is opened once and trusted only when it is the effective user's own and
// closed to everyone else, so no other user can have put anything in it; its entries are then
// reached relative to that open folder, a symbolic link is never followed, and only regular files
// are read or removed: a link, a FIFO, a device or a folder in a file's place stays where it is,
// untouched and unread.

#ifndef VARNEL_PLATFORM_OS_PRIVATE_FOLDER_H_
#define VARNEL_PLATFORM_OS_PRIVATE_FOLDER_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// Move-only; owns the open folder. Its operations may be called from any thread, but the folder
// is shared with the other processes of the user: a listing is a snapshot, and an entry may go
// between two calls.
class PrivateFolder final {
 public:
  // Opens `folder` when it is a folder (not a symbolic link to one) owned by the effective user
  // with no access for group or others; nothing otherwise, also when it is missing. Never throws
  // but std::bad_alloc.
  static std::optional<PrivateFolder> open(const std::filesystem::path& folder);

  // The open folder, for writing into it relative to the descriptor (replaceFileAtomically).
  const FileDescriptor& descriptor() const { return folder_; }

  // The names of the folder's entries, "." and ".." left out, in the order the listing gives;
  // empty when it cannot be listed. Never throws but std::bad_alloc.
  std::vector<std::string> entryNames() const;

  // The content of the entry `name` when it is a regular file of at most `maxBytes` bytes; nothing
  // when it is missing, not a regular file (a symbolic link is not followed, a FIFO is not waited
  // for), larger, or cannot be read. Never throws but std::bad_alloc.
  std::optional<std::string> readRegularFile(const std::string& name, std::size_t maxBytes) const;

  // Removes the entry `name` when it is a regular file itself (a symbolic link is left, and so is
  // anything else); true when it was removed. Never throws.
  bool removeRegularFile(const std::string& name) const noexcept;

 private:
  explicit PrivateFolder(FileDescriptor folder) : folder_(std::move(folder)) {}

  FileDescriptor folder_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_PRIVATE_FOLDER_H_
