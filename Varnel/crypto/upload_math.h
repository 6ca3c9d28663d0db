// Varnel/crypto/upload_math.h
//
// Sizing of uploads: when a file goes up in numbered parts of a multipart session, how large the
// parts are, and how a file is cut into them. Part sizes chosen here are whole MiB, so every part
// of an encrypted file is a whole run of content chunks. Stateless and thread-safe; nothing here
// fails.

#ifndef VARNEL_CRYPTO_UPLOAD_MATH_H_
#define VARNEL_CRYPTO_UPLOAD_MATH_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {

// One part of an upload. A value type: comparable, hashable over all fields.
struct UploadPart {
  int partNumber = 0;       // 1-based
  std::int64_t offset = 0;  // first byte of the part
  std::int64_t length = 0;  // bytes in the part

  friend bool operator==(const UploadPart&, const UploadPart&) = default;
};

struct UploadPartHash {
  std::size_t operator()(const UploadPart& part) const noexcept;
};

namespace UploadMath {

inline constexpr std::int64_t chunkSize = 1'048'576;
inline constexpr std::int64_t multipartThreshold = 33'554'432;
inline constexpr std::int64_t minimumPartSize = 16'777'216;
inline constexpr int maximumPartCount = 10'000;

// True when a file of `size` bytes is uploaded in parts (more than 32 MiB).
bool isMultipart(std::int64_t size);

// The part size for a file of `size` bytes (negative counts as 0): the smallest whole-MiB size
// that needs at most 10,000 parts, but at least 16 MiB.
std::int64_t partSize(std::int64_t size);

// The parts of a file of `size` bytes cut into parts of `partSize` bytes (below 1 counts as 1),
// in part-number order; the last holds the remainder. An empty file is the one part (1, 0, 0).
// REQUIRES: the part count, ceil(size / partSize), fits in memory and in an int; it is at most
// 10,000 for part sizes from `partSize`.
std::vector<UploadPart> parts(std::int64_t size, std::int64_t partSize);

}  // namespace UploadMath
}  // namespace varnel

#endif  // VARNEL_CRYPTO_UPLOAD_MATH_H_
