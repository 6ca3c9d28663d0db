/*
 * Reads exact byte ranges of a file, where a range that cannot be filled completely is an error
 * and not a short result. Each range read opens the path, checks the range against the size of
 * that same descriptor, then reads at explicit offsets. A whole part goes into fresh memory or,
 * through a one-piece reader, into the caller's buffer.
 */
#include "Varnel/upload/staged_file_reads.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/upload/upload_error.h"

namespace varnel {
namespace {

FileDescriptor openForReading(const std::filesystem::path& path) {
  while (true) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Any failure but EINTR comes back as an invalid descriptor, which the callers report as a
    // missing file.
    if (file.valid() || errno != EINTR) return file;
  }
}

// Whether the open file holds offset..offset+length; its size is looked at first so that a part
// beyond the end never becomes a large allocation.
bool holds(const FileDescriptor& file, std::int64_t offset, std::int64_t length) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "fstat");
  }
  std::int64_t end = 0;
  // With 100 bytes in the file, offset 90 and length 10 end at 100 and pass; length 11 does not. A
  // sum that overflows counts as not held, since a wrapped, negative end would pass the
  // comparison.
  return !__builtin_add_overflow(offset, length, &end) && end <= status.st_size;
}

// Reads out.size() bytes from `offset` of a file that held them when its size was looked at.
void readHeld(const FileDescriptor& file, std::int64_t offset, std::span<std::uint8_t> out) {
  ssize_t got = preadFull(file.get(), out, offset);
  if (got < 0) throw std::system_error(errno, std::generic_category(), "pread");
  // The file can shrink between the size check and this read.
  if (static_cast<std::size_t>(got) < out.size()) throw UploadError::stagingFileChanged();
}

}  // namespace

std::optional<std::int64_t> fileSize(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::int64_t>(status.st_size);
}

Bytes readPart(const std::filesystem::path& path, std::int64_t offset, std::int64_t length) {
  if (length < 1) return {};
  if (offset < 0) throw std::invalid_argument("readPart: negative offset");
  FileDescriptor file = openForReading(path);
  if (!file.valid()) throw UploadError::stagingFileMissing();
  if (!holds(file, offset, length)) throw UploadError::stagingFileChanged();
  Bytes bytes(static_cast<std::size_t>(length));
  readHeld(file, offset, bytes);
  return bytes;
}

void readPartInto(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
                  std::span<std::uint8_t> out) {
  if (length < 1) return;
  if (offset < 0) throw std::invalid_argument("readPartInto: negative offset");
  if (static_cast<std::uint64_t>(length) > out.size()) {
    throw std::invalid_argument("readPartInto: buffer too small");
  }
  PartReader(path, offset, length).readNext(out.first(static_cast<std::size_t>(length)));
}

PartReader::PartReader(const std::filesystem::path& path, std::int64_t offset, std::int64_t length)
    : next_(offset), end_(offset) {
  // Leaves `next_` equal to `end_`, so a later non-empty read is refused.
  if (length < 1) return;
  if (offset < 0) throw std::invalid_argument("PartReader: negative offset");
  file_ = openForReading(path);
  if (!file_.valid()) throw UploadError::stagingFileMissing();
  if (!holds(file_, offset, length)) throw UploadError::stagingFileChanged();
  // Cannot overflow: `holds` has already checked this sum.
  end_ = offset + length;
}

void PartReader::readNext(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  // `next_` never passes `end_`, so the cast is lossless.
  if (static_cast<std::uint64_t>(end_ - next_) < out.size()) {
    throw std::invalid_argument("PartReader: read past the end of the part");
  }
  readHeld(file_, next_, out);
  // Advanced only after a full read, so a failed piece leaves the position unchanged.
  next_ += static_cast<std::int64_t>(out.size());
}

}  // namespace varnel
