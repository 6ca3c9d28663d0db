/*
 * Decides when a file is uploaded in parts, picks a part size and lists the parts, all in integer
 * arithmetic that rounds up so that no byte is left uncovered.
 */
#include "Varnel/crypto/upload_math.h"

#include <algorithm>

#include "Varnel/platform/base/hasher.h"

namespace varnel {

std::size_t UploadPartHash::operator()(const UploadPart& part) const noexcept {
  return Hasher().combine(part.partNumber).combine(part.offset).combine(part.length).finalize();
}

namespace UploadMath {
namespace {

// ceil(a / b) for a >= 0 and b > 0, without the overflow of (a + b - 1) / b.
std::int64_t ceilDivide(std::int64_t a, std::int64_t b) { return a == 0 ? 0 : (a - 1) / b + 1; }

}  // namespace

bool isMultipart(std::int64_t size) { return size > multipartThreshold; }

std::int64_t partSize(std::int64_t size) {
  std::int64_t smallest = ceilDivide(std::max<std::int64_t>(size, 0), maximumPartCount);
  // Rounds up to whole chunks, then applies the minimum. For 200 GiB, 10,000 parts need 21,474,837
  // bytes each, which is 20.48 chunks, so the result is 21 MiB.
  return std::max(ceilDivide(smallest, chunkSize) * chunkSize, minimumPartSize);
}

std::vector<UploadPart> parts(std::int64_t size, std::int64_t partSize) {
  if (size < 1) return {UploadPart{1, 0, 0}};
  partSize = std::max<std::int64_t>(partSize, 1);
  std::int64_t count = ceilDivide(size, partSize);
  std::vector<UploadPart> result;
  result.reserve(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) {
    std::int64_t offset = k * partSize;
    // The minimum shortens only the last part: 40 MiB cut at 16 MiB gives 16, 16 and 8 MiB.
    result.push_back({static_cast<int>(k + 1), offset, std::min(partSize, size - offset)});
  }
  return result;
}

}  // namespace UploadMath
}  // namespace varnel
