/*
 * Checks when a file is uploaded in parts, how large the parts are and where each begins. The part
 * size is the larger of 16 MiB and a ten-thousandth of the file rounded up to whole MiB. Cutting
 * then numbers the parts from 1, and a size of zero or less still gives one empty part.
 */
#include "Varnel/crypto/upload_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

namespace varnel {
namespace {

constexpr std::int64_t kMiB = 1 << 20;

TEST(UploadMath, GoesMultipartAbove32MiB) {
  EXPECT_FALSE(UploadMath::isMultipart(0));
  EXPECT_FALSE(UploadMath::isMultipart(33'554'432));
  EXPECT_TRUE(UploadMath::isMultipart(33'554'433));
}

TEST(UploadMath, ChoosesWholeMiBPartsOfAtLeast16MiBWithinTenThousandParts) {
  // 10,000 parts of 16 MiB hold exactly 167,772,160,000 bytes; one byte more needs parts of 17
  // MiB.
  struct Case {
    std::int64_t size;
    std::int64_t partSize;
  } cases[] = {
      {-5, 16 * kMiB},
      {0, 16 * kMiB},
      {1, 16 * kMiB},
      {167'772'160'000, 16 * kMiB},
      {167'772'160'001, 17 * kMiB},
      {10'000 * 100 * kMiB + 1, 101 * kMiB},
      {std::numeric_limits<std::int64_t>::max(), 879'609'303 * kMiB},
  };
  for (const Case& c : cases) {
    std::int64_t partSize = UploadMath::partSize(c.size);
    EXPECT_EQ(partSize, c.partSize) << c.size;
    if (c.size > 0) {
      // Rounds up without adding the part size to the file size, a sum that would overflow for the
      // largest one.
      EXPECT_LE((c.size - 1) / partSize + 1, UploadMath::maximumPartCount) << c.size;
    }
  }
}

TEST(UploadMath, CutsFilesIntoPartsWithTheRemainderLast) {
  using Parts = std::vector<UploadPart>;
  EXPECT_EQ(UploadMath::parts(0, 16 * kMiB), (Parts{{1, 0, 0}}));
  EXPECT_EQ(UploadMath::parts(-1, 0), (Parts{{1, 0, 0}}));
  EXPECT_EQ(UploadMath::parts(40 * kMiB, 16 * kMiB),
            (Parts{{1, 0, 16 * kMiB}, {2, 16 * kMiB, 16 * kMiB}, {3, 32 * kMiB, 8 * kMiB}}));
  EXPECT_EQ(UploadMath::parts(32 * kMiB, 16 * kMiB),
            (Parts{{1, 0, 16 * kMiB}, {2, 16 * kMiB, 16 * kMiB}}));
  // A part size of 0 is taken as 1, hence three one-byte parts.
  EXPECT_EQ(UploadMath::parts(3, 0), (Parts{{1, 0, 1}, {2, 1, 1}, {3, 2, 1}}));
  EXPECT_EQ(UploadMath::parts(5, 100), (Parts{{1, 0, 5}}));
  // No overflow near the top of the range.
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  Parts huge = UploadMath::parts(max, UploadMath::partSize(max));
  // 10,000 full parts would end past the largest 64-bit value, so the last part's length must come
  // from the bytes left.
  EXPECT_EQ(huge.back().offset + huge.back().length, max);
  EXPECT_LE(huge.size(), 10'000u);
}

TEST(UploadPart, HashesByAllFields) {
  std::unordered_set<UploadPart, UploadPartHash> set = {{1, 0, 5}, {1, 0, 5}, {2, 0, 5}};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace varnel
