/*
 * Lists a folder through a second descriptor opened from the caller's, which the directory stream
 * then owns and closes.
 */
#include "Varnel/platform/os/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnel {

namespace {

DIR* openStream(const FileDescriptor& folder) {
  FileDescriptor listing;
  do {
    // Opening "." gives a new open file description that starts at offset zero; a dup would share
    // the caller's offset.
    listing.reset(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } while (!listing.valid() && errno == EINTR);
  if (!listing.valid()) return nullptr;
  DIR* stream = ::fdopendir(listing.get());
  // fdopendir takes the descriptor over only on success; after a failure `listing` still owns it
  // and closes it on return.
  if (stream != nullptr) static_cast<void>(listing.release());  // the stream closes it now
  return stream;
}

}  // namespace

FolderListing::FolderListing(const FileDescriptor& folder)
    : stream_(openStream(folder), ::closedir) {}

std::optional<FolderListing::Entry> FolderListing::next() {
  if (!stream_) return std::nullopt;
  while (const dirent* entry = ::readdir(stream_.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return Entry{name, entry->d_type};
  }
  return std::nullopt;
}

std::vector<std::string> folderEntryNames(const FileDescriptor& folder) {
  std::vector<std::string> names;
  FolderListing listing(folder);
  while (std::optional<FolderListing::Entry> entry = listing.next())
    names.emplace_back(entry->name);
  return names;
}

}  // namespace varnel
