// The snapshot copy on real files: its first bytes are there before its last, it is whole only at
// its end, and what a failure to open, create or find room for the copy means to the upload.

#include "Varnel/upload/snapshot_copy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Varnel/upload/upload_error.h"
#include "tests/support/file_text.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"
#include "tests/support/varied_text.h"

namespace varnel {
namespace {

void putFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class SnapshotCopyTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
};

TEST_F(SnapshotCopyTest, ThePartsBeforeAnEndAreThereWhenItsWaitReturnsAndTheWholeAtTheEnd) {
  const std::string content = testing::variedText(2 * SnapshotCopy::kStep + 4096 + 5);
  putFile(temp_ / "staging", content);
  SnapshotCopy copy(temp_ / "staging", temp_ / "staging.snap-1");
  EXPECT_EQ(copy.size(), static_cast<std::int64_t>(content.size()));

  for (std::int64_t end : {std::int64_t{1}, SnapshotCopy::kStep + 1, copy.size() - 1}) {
    copy.waitFor(end, {});
    std::string held = testing::fileText(temp_ / "staging.snap-1");
    ASSERT_GE(static_cast<std::int64_t>(held.size()), end);
    EXPECT_EQ(held, content.substr(0, held.size())) << end;
  }
  copy.waitWhole({});
  EXPECT_EQ(testing::fileText(temp_ / "staging.snap-1"), content);
}

TEST_F(SnapshotCopyTest, AnEmptyFileIsWholeAtOnce) {
  putFile(temp_ / "empty", "");
  SnapshotCopy copy(temp_ / "empty", temp_ / "empty.snap-1");
  EXPECT_EQ(copy.size(), 0);
  std::stop_source stopped;
  stopped.request_stop();
  copy.waitWhole(stopped.get_token());  // nothing to wait for
  EXPECT_EQ(std::filesystem::file_size(temp_ / "empty.snap-1"), 0u);
}

TEST_F(SnapshotCopyTest, AFileThatCannotBeOpenedOrASnapshotThatExistsIsAMissingStagingFile) {
  putFile(temp_ / "staging", "content");
  putFile(temp_ / "taken", "in use");
  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>> cases{
      {temp_ / "missing", temp_ / "missing.snap-1"}, {temp_ / "staging", temp_ / "taken"}};
  for (const auto& [from, to] : cases) {
    const std::filesystem::path source = from;
    const std::filesystem::path snapshot = to;
    EXPECT_EQ(testing::thrownBy<UploadError>([&] { SnapshotCopy copy(source, snapshot); }),
              UploadError::stagingFileMissing())
        << source << " -> " << snapshot;
  }
  EXPECT_EQ(testing::fileText(temp_ / "taken"), "in use");
}

TEST_F(SnapshotCopyTest, ADiskWithoutRoomForTheWholeCopyRefusesItBeforeAnyByteIsCopied) {
  testing::SmallTmpfs disk{4 << 20};
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // The staging file lies elsewhere, so every byte of the copy must find room on the small disk.
  putFile(temp_ / "staging", testing::variedText(2 * SnapshotCopy::kStep));
  const std::int64_t free = disk.freeBytes();
  EXPECT_EQ(testing::thrownBy<UploadError>(
                [&] { SnapshotCopy copy(temp_ / "staging", disk / "staging.snap-1"); }),
            UploadError::notEnoughSpace());
  EXPECT_FALSE(std::filesystem::exists(disk / "staging.snap-1"));
  // Nothing of the disk was taken, so that the database's next writes still find their room.
  EXPECT_EQ(disk.freeBytes(), free);
}

}  // namespace
}  // namespace varnel
