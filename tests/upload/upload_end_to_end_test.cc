// A file written through the file-system core reaches the server by itself: the core leaves a
// staging file and a pending row, another process posts the uploads-pending notification, and the
// running uploader sends the file encrypted in parts; the server assembles it, the stored object
// opens with the row's file key to exactly the bytes written, and the change feed carries the new
// version.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/upload/uploader.h"
#include "tests/filesystem/core_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/gated_processes.h"
#include "tests/support/scoped_environment.h"
#include "tests/upload/notification_folder.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t MiB = 1'048'576;

class UploadEndToEndTest : public testing::CoreFixture {
 protected:
  UploadEndToEndTest() {
    testing::useNotificationFolder(environment_, folder_ / "runtime");
    uploader_ = std::make_unique<Uploader>(
        api_, database_, keyRing_, stagingDirectory_, transport_, [] { return DriveSettings{}; }, 4,
        Uploader::CacheSeeder{}, [](DarwinNotification) {}, folder_ / "uploader.lock", clock_,
        Logger("upload", "end-to-end", logSink_));
  }

  ~UploadEndToEndTest() override { loop_ = std::jthread(); }

  // The MiB at `index` of the written file: one pattern, its first 8 bytes the index, so that a
  // MiB out of its place shows.
  static const Bytes& mebibyteAt(std::int64_t index) {
    static Bytes block = [] {
      Bytes bytes(static_cast<std::size_t>(MiB));
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 2654435761) >> 13);
      }
      return bytes;
    }();
    std::memcpy(block.data(), &index, sizeof index);
    return block;
  }

  testing::ScopedEnvironment environment_;
  std::unique_ptr<Uploader> uploader_;
  std::jthread loop_;
};

TEST_F(UploadEndToEndTest, AHundredMebibytesWrittenThroughTheCoreReachTheServerExactly) {
  constexpr std::int64_t size = 100 * MiB;
  core().activate();
  loop_ = std::jthread([this](std::stop_token stop) { uploader_->run(stop); });

  // Written through the core, 1 MiB at a time, and closed: a staging file and a pending row.
  const std::uint64_t inode =
      core()
          .createItem("large.bin", ItemAttributes::Kind::file, DriveFileSystemCore::rootInode)
          .inode;
  core().open(inode, OpenModes::write);
  for (std::int64_t offset = 0; offset < size; offset += MiB) {
    ASSERT_EQ(core().write(inode, offset, mebibyteAt(offset / MiB)), MiB);
  }
  core().close(inode, {});
  std::optional<UploadRecord> row = database_->uploadForNode(static_cast<std::int64_t>(inode));
  ASSERT_TRUE(row && row->status == UploadStatus::pending);
  EXPECT_EQ(row->size, size);

  // The loop made its first pass before the file existed; the notification of another process
  // wakes it once the row is due.
  clock_->advance(3s);
  ASSERT_EQ(std::system(testing::testBinary("notification_post").c_str()), 0);
  // A part refused on a busy machine (the server's time-outs are real ones) is tried again after
  // the uploader's pause, on the test's clock: the clock is moved on to it, as time would.
  std::string lastError;
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::optional<UploadRecord> now = database_->upload(*row->id);
        if (!now) return true;
        if (now->lastError) lastError = *now->lastError;
        if (now->nextAttemptAt && *now->nextAttemptAt > clock_->now()) {
          clock_->advance(*now->nextAttemptAt - clock_->now() + 1ms);
        }
        return false;
      },
      180s))
      << "last error: " << lastError;

  testing::FakeUpload session = server_.withState([](testing::FakeDriveState& state) {
    for (const auto& [id, upload] : state.uploads.sessions) {
      if (upload.state == testing::FakeUpload::State::completed) return upload;
    }
    return testing::FakeUpload{};
  });
  ASSERT_EQ(session.mode, UploadMode::multipart);
  EXPECT_GT(session.partCount, 1);
  ASSERT_TRUE(session.enc);
  std::optional<NodeRecord> node = database_->node(static_cast<std::int64_t>(inode));
  ASSERT_TRUE(node && node->id);
  EXPECT_EQ(node->versionId, session.versionId);

  // The stored object, fetched as any client would, opens with the file key to every byte.
  HTTPRequest request(*Url::parse("http://127.0.0.1:" + std::to_string(server_.port()) +
                                  "/storage/" + *node->id + "/" + session.versionId +
                                  "?expires=9000000000"));
  HTTPResponse stored = transport_->send(request);
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(static_cast<std::int64_t>(stored.body.size()), ContentCipher::cipherSize(size));
  Bytes plaintext = ContentCipher(size, keyRing_->fileKey(*session.enc)).decrypt(stored.body, 0);
  ASSERT_EQ(static_cast<std::int64_t>(plaintext.size()), size);
  std::int64_t wrong = 0;
  for (std::int64_t index = 0; index < size / MiB; ++index) {
    if (std::memcmp(plaintext.data() + index * MiB, mebibyteAt(index).data(),
                    static_cast<std::size_t>(MiB)) != 0) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "MiB that differ";

  // The change feed carries the node at its new version.
  SyncChangesResponse changes = api_->fetchSyncChanges(0, 1000);
  EXPECT_TRUE(std::any_of(changes.items.begin(), changes.items.end(), [&](const DriveNode& item) {
    return item.id == *node->id && item.versionId == session.versionId;
  }));
  core().deactivate();
}

}  // namespace
}  // namespace varnel
