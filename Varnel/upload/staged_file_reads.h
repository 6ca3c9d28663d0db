// Varnel/upload/staged_file_reads.h
//
// Exact reads of the file an upload sends (the snapshot of a staged file): its size, and the bytes
// of one part, read whole or not at all. A file that no longer holds the bytes asked for has
// changed since its size was taken, and the part must not go out short.

#ifndef VARNEL_UPLOAD_STAGED_FILE_READS_H_
#define VARNEL_UPLOAD_STAGED_FILE_READS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// The size of the item at `path` (the item itself, a symbolic link not followed); none when its
// attributes cannot be read.
std::optional<std::int64_t> fileSize(const std::filesystem::path& path);

// The `length` bytes of the file at `path` from `offset`:
//   - a length below 1 gives no bytes, without opening the file;
//   - a file that cannot be opened for reading throws UploadError::stagingFileMissing;
//   - a file that does not hold all of them (it is shorter than offset + length, or ends early
//     while being read) throws UploadError::stagingFileChanged;
//   - a failed read throws its POSIX error (std::system_error, generic category) unchanged.
// Reads that a signal interrupts are made again and short reads are carried on, so slow and
// network file systems give the same bytes as local ones. The file is closed in every case.
// Throws std::invalid_argument for a negative offset. Thread-safe.
Bytes readPart(const std::filesystem::path& path, std::int64_t offset, std::int64_t length);

// `readPart` into the front of a buffer the caller keeps for every part it reads (so that parts of
// many MiB never touch fresh memory): the `length` bytes from `offset` land in out[0, length).
// Fails as `readPart`, and with std::invalid_argument when `out` holds fewer than `length` bytes.
// After a failure `out` may hold any bytes.
void readPartInto(const std::filesystem::path& path, std::int64_t offset, std::int64_t length,
                  std::span<std::uint8_t> out);

// The bytes of one part read piece by piece, in order, from one open descriptor, so that each
// piece can be used (sealed) where it landed before the next is read. The file is opened and its
// size checked to hold the whole part once, when the reader is made. Move-only; one thread.
class PartReader final {
 public:
  // Opens the file for the `length` bytes from `offset`. Fails as `readPart`; a length below 1
  // opens nothing and reads nothing.
  PartReader(const std::filesystem::path& path, std::int64_t offset, std::int64_t length);

  // Reads the next out.size() bytes of the part into `out`. Throws UploadError::stagingFileChanged
  // when the file ends early, the read's std::system_error, and std::invalid_argument past the
  // end of the part.
  void readNext(std::span<std::uint8_t> out);

 private:
  FileDescriptor file_;
  std::int64_t next_;  // file offset of the next byte to read
  std::int64_t end_;   // file offset after the part
};

}  // namespace varnel

#endif  // VARNEL_UPLOAD_STAGED_FILE_READS_H_
