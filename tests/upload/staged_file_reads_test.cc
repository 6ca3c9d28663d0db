/*
 * Checks how byte ranges of a staged file are read: as a new buffer by readPart, into the caller's
 * own by readPartInto, or piece by piece by PartReader. A range comes back complete or the call
 * throws: stagingFileMissing when there is no file, stagingFileChanged when the file ends before
 * the range does, std::invalid_argument when the request itself is wrong. The tests write
 * patterned bytes, read ranges and compare them with the same slices in memory; some shorten the
 * file between two reads. The last test repeats the reading on a FUSE mount whose reads come short
 * or interrupted.
 */
#include "Varnel/upload/staged_file_reads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Varnel/filesystem/staging_file.h"
#include "Varnel/upload/upload_error.h"
#include "tests/support/interrupting_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"

namespace varnel {
namespace {

// 13 is odd, so the first 256 bytes all differ and a read from a wrong offset in a small file
// shows. Multiples of 13 alone would repeat every 256 bytes; i / 509 adds a drift, so that byte
// 512 is 1 where byte 0 is 0.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  return bytes;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// offset + length must not pass the end of `bytes`: the iterators are not checked.
Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
               bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

class StagedFileReadsTest : public ::testing::Test {
 protected:
  // Must be declared before file_, whose initializer uses it. file_ is just a path until a test
  // writes it.
  testing::TempDir temp_;
  std::filesystem::path file_ = temp_ / "report.pdf.snap-1";
};

TEST_F(StagedFileReadsTest, ReadsExactlyThePartOrFailsAsChanged) {
  Bytes content = pattern(120);
  writeFile(file_, content);
  EXPECT_EQ(readPart(file_, 0, 120), content);
  EXPECT_EQ(readPart(file_, 20, 100), slice(content, 20, 100));
  EXPECT_EQ(readPart(file_, 119, 1), slice(content, 119, 1));
  // Each range ends past byte 120: 50 + 100 is 150, and {120, 1} starts right at the end. In the
  // last two, offset + length overflows std::int64_t, so a bounds check on a wrapped, negative sum
  // would let them through.
  struct Case {
    std::int64_t offset;
    std::int64_t length;
  } tooFar[] = {{50, 100}, {0, 121}, {120, 1}, {1'000, 10}, {1, INT64_MAX}, {INT64_MAX, 2}};
  for (const Case& c : tooFar) {
    EXPECT_EQ(testing::thrownBy<UploadError>([&] { readPart(file_, c.offset, c.length); }),
              UploadError::stagingFileChanged())
        << c.offset << "+" << c.length;
  }
}

TEST_F(StagedFileReadsTest, ReadsIntoTheFrontOfTheCallersBuffer) {
  Bytes content = pattern(120);
  writeFile(file_, content);
  Bytes buffer(200, 0xEE);
  readPartInto(file_, 20, 100, buffer);
  EXPECT_EQ(slice(buffer, 0, 100), slice(content, 20, 100));
  // The byte right after the part keeps its filler: the read stopped at its 100 bytes although the
  // buffer has room for 200.
  EXPECT_EQ(buffer[100], 0xEE);
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { readPartInto(file_, 50, 100, buffer); }),
            UploadError::stagingFileChanged());
  // 99 bytes cannot hold a part of 100. That is the caller's mistake and is told apart from a file
  // that changed.
  EXPECT_THROW(readPartInto(file_, 0, 100, std::span(buffer).first(99)), std::invalid_argument);
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { readPartInto(temp_ / "gone", 0, 10, buffer); }),
            UploadError::stagingFileMissing());
}

TEST_F(StagedFileReadsTest, AMissingFileFailsUnlessNothingIsAsked) {
  std::filesystem::path missing = temp_ / "gone";
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { readPart(missing, 0, 10); }),
            UploadError::stagingFileMissing());
  // With a length of zero or less the result is empty, whether the file exists or not.
  EXPECT_TRUE(readPart(missing, 0, 0).empty());
  EXPECT_TRUE(readPart(missing, 5, -3).empty());
  // file_ was not written in this test, so the negative offset is refused ahead of the missing
  // file.
  EXPECT_THROW(readPart(file_, -1, 10), std::invalid_argument);
}

TEST_F(StagedFileReadsTest, AFileTruncatedBetweenTwoPartsFailsTheSecond) {
  Bytes content = pattern(3'000);
  writeFile(file_, content);
  EXPECT_EQ(readPart(file_, 0, 1'000), slice(content, 0, 1'000));
  // Bytes 1,000 to 2,000 now have 500 left in the file, and the part at 2,000 starts past its end.
  // Neither may come back short.
  std::filesystem::resize_file(file_, 1'500);
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { readPart(file_, 1'000, 1'000); }),
            UploadError::stagingFileChanged());
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { readPart(file_, 2'000, 1'000); }),
            UploadError::stagingFileChanged());
}

TEST_F(StagedFileReadsTest, AReaderReadsThePartInPiecesAndFailsWhereTheFileEndsEarly) {
  Bytes content = pattern(3'000);
  writeFile(file_, content);
  Bytes piece(700);
  PartReader reader(file_, 1'000, 1'500);
  reader.readNext(piece);
  EXPECT_EQ(piece, slice(content, 1'000, 700));
  reader.readNext(piece);
  EXPECT_EQ(piece, slice(content, 1'700, 700));
  // The refused call moves nothing: the read after it still starts at 2,400, which is 1,000 plus
  // two pieces of 700.
  EXPECT_THROW(reader.readNext(piece), std::invalid_argument);  // 100 bytes of the part are left
  reader.readNext(std::span(piece).first(100));
  EXPECT_EQ(slice(piece, 0, 100), slice(content, 2'400, 100));

  // The file is checked to hold the whole part at once, and read where it stands later.
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { PartReader(file_, 2'000, 1'001); }),
            UploadError::stagingFileChanged());
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { PartReader(temp_ / "gone", 0, 1); }),
            UploadError::stagingFileMissing());
  PartReader shrinking(file_, 0, 3'000);
  shrinking.readNext(piece);
  // The next piece needs bytes 700 to 1,400 and the file now ends at 1,000. The check made at
  // construction has already passed, so the read itself must notice.
  std::filesystem::resize_file(file_, 1'000);
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { shrinking.readNext(piece); }),
            UploadError::stagingFileChanged());
  PartReader nothing(temp_ / "gone", 0, 0);  // nothing asked: nothing opened
  nothing.readNext({});
}

TEST_F(StagedFileReadsTest, TellsTheSizeOfTheItemItself) {
  writeFile(file_, pattern(4'321));
  EXPECT_EQ(fileSize(file_), 4'321);
  EXPECT_EQ(fileSize(temp_ / "gone"), std::nullopt);
  writeFile(temp_ / "empty", {});
  EXPECT_EQ(fileSize(temp_ / "empty"), 0);
  // The link is not followed: its own size is the length of the target path it holds, not 4,321.
  std::filesystem::create_symlink(file_, temp_ / "link");
  EXPECT_EQ(fileSize(temp_ / "link"), static_cast<std::int64_t>(file_.string().size()));
}

TEST_F(StagedFileReadsTest, ClosesTheFileInEveryCase) {
  writeFile(file_, pattern(100));
  // Listing the directory opens a descriptor of its own, but it is in both counts and cancels out.
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  auto before = openDescriptors();
  readPart(file_, 0, 100);
  EXPECT_THROW(readPart(file_, 50, 100), UploadError);
  EXPECT_EQ(openDescriptors(), before);
}

// A FUSE file system whose every read moves at most 1,000 bytes and every third read is answered
// EINTR, like a slow network volume: a part is still read whole, byte for byte.
using InterruptingVolumeTest = testing::InterruptingVolumeTest;

// A short read must not pass for the end of the file, nor EINTR for a failure: at 1,000 bytes a
// read, the whole file takes at least 200 of them. The part that would end at 210,000 still fails,
// so reading on does not hide a file that is really too short.
TEST_F(InterruptingVolumeTest, ReadsAPartWholeThroughShortAndInterruptedReads) {
  constexpr std::size_t kSize = 200'000;
  Bytes content = pattern(kSize);
  std::filesystem::path file = mountPoint_ / "file";
  StagingFile::open(file, false)->write(content, 0);
  EXPECT_EQ(fileSize(file), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(readPart(file, 0, kSize), content);
  EXPECT_EQ(readPart(file, 65'537, 100'000), slice(content, 65'537, 100'000));
  EXPECT_EQ(testing::thrownBy<UploadError>([&] { readPart(file, 150'000, 60'000); }),
            UploadError::stagingFileChanged());
}

}  // namespace
}  // namespace varnel
