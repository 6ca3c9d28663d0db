// A staging file that is not the one its row describes (its bytes lost in a power cut while the
// row that queued it reached the disk) is kept and reported, never sent over the server's version:
// one of another size, and one whose row records it as written without a sync in a page cache
// that is gone, whatever its size. And a row being written while an attempt runs stays so, and is
// sent whole once closed, never refused as torn; so is a file saved while its session opens.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "Varnel/platform/os/page_cache_epoch.h"
#include "Varnel/store/upload_status.h"
#include "tests/support/eventually.h"
#include "tests/upload/uploader_fixture.h"

namespace varnel {
namespace {

class TornStagingTest : public testing::UploaderFixture {
 protected:
  // The row as the file-system core leaves it when the file is opened for writing again.
  void reopen(std::int64_t id) {
    database_->writer().write([&](Transaction& tx) {
      modifyUploadRecord(
          tx, id, [](UploadRecord& r) { r.status = UploadStatus::writing; }, *clock_);
    });
  }

  // The row as the core's commit at the file's close leaves it: due, dirty, of `size` bytes.
  void close(std::int64_t id, std::size_t size) {
    database_->writer().write([&](Transaction& tx) {
      modifyUploadRecord(
          tx, id,
          [&](UploadRecord& r) {
            r.status = UploadStatus::pending;
            r.dirty = true;
            r.size = static_cast<std::int64_t>(size);
            r.nextAttemptAt.reset();
          },
          *clock_);
    });
  }

  // The size of server node `id`.
  std::int64_t serverSize(const std::string& id) {
    return server_.withState(
        [&](testing::FakeDriveState& state) { return state.nodes.at(id).size; });
  }
};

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

TEST_F(TornStagingTest, ContentWrittenInACacheThatIsGoneIsKeptAndTheServersVersionShownAgain) {
  struct Case {
    const char* name;
    bool otherEpoch;  // the record names a cache that is gone (a power loss since)
    bool known;       // a change of a file the server has, else a new file
  };
  const Case cases[] = {
      {"a saved file, after a power loss", true, true},
      {"a new file, after a power loss", true, false},
      {"a saved file, after a killed process", false, true},
  };
  const std::string epoch = pageCacheEpoch(group_.stagingDirectory());
  std::unique_ptr<Uploader> uploader = makeUploader();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearLog();
    const std::string name = "unsynced-" + std::to_string(++number) + ".txt";
    const std::string stagingName = "w-unsynced-" + std::to_string(number);
    NodeRecord node = c.known ? knownFile(name) : newLocalFile(name);
    // Of the size its row records: the bytes that did not reach the disk read as zeros.
    UploadRecord row = pendingRow(node, stagingName, std::string(75, '\0'));
    database_->writer().write([&](Transaction& tx) {
      database_->markUnsynced(tx, *row.id, c.otherEpoch ? "another boot/mount-1" : epoch);
    });

    uploader->upload(rowNow(*row.id), {});

    std::optional<UploadRecord> after = database_->upload(*row.id);
    if (!c.otherEpoch) {
      EXPECT_FALSE(after.has_value()) << "not sent";
      EXPECT_EQ(createBodies().size(), 1u);
      continue;
    }
    ASSERT_TRUE(after.has_value()) << "sent";
    EXPECT_EQ(after->status, UploadStatus::failed);
    EXPECT_EQ(after->lastError,
              "This file couldn't be uploaded: its local copy was not yet on the disk when the "
              "power was lost, and may be damaged; it was kept and not sent");
    EXPECT_TRUE(createBodies().empty()) << "no session was opened";
    const std::filesystem::path kept =
        c.known ? staging(stagingName + ".power-loss") : staging(stagingName);
    EXPECT_EQ(contentOf(kept), std::string(75, '\0'));
    if (c.known) {
      // The row shows the server's version again, and no staging file hides it.
      EXPECT_FALSE(std::filesystem::exists(staging(stagingName)));
      EXPECT_EQ(database_->node(*node.inode)->size, node.size);
    }
  }
  EXPECT_EQ(server_.storage().puts().size(), 1u);
}

TEST_F(TornStagingTest, ARowWrittenWhileAnAttemptFailsStaysBeingWrittenAndIsSentWholeOnceClosed) {
  std::unique_ptr<Uploader> uploader = makeUploader();
  NodeRecord node = knownFile("edited.txt");
  UploadRecord row = pendingRow(node, "w-edited", std::string(75, 'a'));
  // The attempt's session request waits, then fails as a busy server's would.
  server_.script("POST", "uploads",
                 {.response = testing::FakeResponse::error(503, "busy"), .hangs = true});
  std::jthread attempt([&] { uploader->upload(rowNow(*row.id), {}); });
  ASSERT_TRUE(testing::eventually([&] { return server_.count("POST", "uploads") == 1; }));

  // Meanwhile the file is opened and written again, as the file-system core does it: the row goes
  // back to `writing` and the staging file grows.
  reopen(*row.id);
  const std::string saved = std::string(75, 'a') + std::string(45, 'b');
  writeStaging("w-edited", saved);
  server_.releaseHangs();
  attempt.join();

  // The failure is recorded without making the row due: it is being written.
  ASSERT_TRUE(database_->upload(*row.id).has_value());
  EXPECT_EQ(database_->upload(*row.id)->status, UploadStatus::writing);

  // Its close commits the new size; the next attempt sends it whole.
  close(*row.id, saved.size());
  uploader->upload(rowNow(*row.id), {});
  EXPECT_FALSE(database_->upload(*row.id).has_value())
      << database_->upload(*row.id)->lastError.value_or("");
  EXPECT_EQ(serverSize(*node.id), static_cast<std::int64_t>(saved.size()));
}

TEST_F(TornStagingTest, AFileSavedWhileItsSessionOpensIsSentWholeByTheNextAttempt) {
  std::unique_ptr<Uploader> uploader = makeUploader();
  NodeRecord node = knownFile("saved.txt");
  UploadRecord row = pendingRow(node, "w-saved", std::string(75, 'a'));
  // The session request for the 75 bytes frozen waits, then is answered as usual.
  server_.script("POST", "uploads", {.response = {}, .hangs = true, .handled = true});
  std::jthread attempt([&] { uploader->upload(rowNow(*row.id), {}); });
  ASSERT_TRUE(testing::eventually([&] { return server_.count("POST", "uploads") == 1; }));

  // Meanwhile the file is written and closed, as the file-system core does it: the commit records
  // the new size, dirty, over the attempt's row.
  reopen(*row.id);
  const std::string saved = std::string(75, 'a') + std::string(45, 'b');
  writeStaging("w-saved", saved);
  close(*row.id, saved.size());
  server_.releaseHangs();
  attempt.join();

  // The session sent what it froze; the row keeps the size of the newer save for the next one.
  std::optional<UploadRecord> after = database_->upload(*row.id);
  ASSERT_TRUE(after.has_value()) << "the newer save is still to be sent";
  EXPECT_EQ(after->size, static_cast<std::int64_t>(saved.size()));

  uploader->upload(rowNow(*row.id), {});
  EXPECT_FALSE(database_->upload(*row.id).has_value())
      << database_->upload(*row.id)->lastError.value_or("");
  EXPECT_EQ(serverSize(*node.id), static_cast<std::int64_t>(saved.size()));
}

}  // namespace
}  // namespace varnel
