// A staging file that is not the one its row describes (its bytes lost in a power cut while the
// row that queued it reached the disk) is kept and reported, never sent over the server's version.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "Varnel/store/upload_status.h"
#include "tests/upload/uploader_fixture.h"

namespace varnel {
namespace {

class TornStagingTest : public testing::UploaderFixture {};

TEST_F(TornStagingTest, AStagingFileOfAnotherSizeThanItsRowIsKeptAndNeverSent) {
  struct Case {
    const char* name;
    std::string staged;  // what the staging file holds; the row says 75 bytes
    bool known;          // a change of a file the server has, else a new file
  };
  const Case cases[] = {
      {"emptied, a saved file", "", true},
      {"emptied, a new file", "", false},
      {"cut short", std::string(40, 'c'), true},
      {"longer", std::string(80, 'l'), true},
  };
  std::unique_ptr<Uploader> uploader = makeUploader();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "torn-" + std::to_string(++number) + ".txt";
    const std::string stagingName = "w-torn-" + std::to_string(number);
    NodeRecord node = c.known ? knownFile(name) : newLocalFile(name);
    UploadRecord row = pendingRow(node, stagingName, std::string(75, 'x'));
    writeStaging(stagingName, c.staged);

    uploader->upload(rowNow(*row.id), {});

    std::optional<UploadRecord> after = database_->upload(*row.id);
    ASSERT_TRUE(after.has_value()) << "uploaded";
    EXPECT_EQ(after->status, UploadStatus::failed);
    EXPECT_EQ(after->lastError, "This file couldn't be uploaded: its local copy holds " +
                                    std::to_string(c.staged.size()) +
                                    " bytes where 75 were saved, as after a power loss; it was "
                                    "kept and not sent");
    EXPECT_EQ(contentOf(staging(stagingName)), c.staged);
    EXPECT_EQ(stagingNames(), std::set<std::string>{stagingName}) << "no snapshot stays";
    std::filesystem::remove(staging(stagingName));
  }
  EXPECT_TRUE(createBodies().empty()) << "no session was opened";
  EXPECT_EQ(server_.storage().puts().size(), 0u);
}

}  // namespace
}  // namespace varnel
