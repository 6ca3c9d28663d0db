#include "Varnel/platform/os/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

namespace {

// Reads the whole of the open `fd` when it is a regular file of at most `maxBytes` bytes that
// belongs to one of `owners` (to anyone when there are none).
std::optional<std::string> readOpenFile(const FileDescriptor& fd, std::size_t maxBytes,
                                        std::optional<std::span<const uid_t>> owners = {}) {
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (owners && std::find(owners->begin(), owners->end(), info.st_uid) == owners->end()) {
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return std::nullopt;
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t count = read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return content;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(count) > maxBytes) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Opens the entry `name` of `folder` for reading without following a link in its place.
FileDescriptor openEntry(const FileDescriptor& folder, const std::string& name) {
  int fd;
  do {
    fd = openat(folder.get(), name.c_str(), kReadFlags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

}  // namespace

std::optional<std::string> readRegularFile(const std::filesystem::path& file,
                                           std::size_t maxBytes) {
  return readOpenFile(FileDescriptor(open(file.c_str(), kReadFlags)), maxBytes);
}

std::optional<std::string> readRegularFile(const FileDescriptor& folder, const std::string& name,
                                           std::size_t maxBytes) {
  return readOpenFile(openEntry(folder, name), maxBytes);
}

std::optional<std::string> readRegularFile(const FileDescriptor& folder, const std::string& name,
                                           std::size_t maxBytes, std::span<const uid_t> owners) {
  return readOpenFile(openEntry(folder, name), maxBytes, owners);
}

}  // namespace varnel
