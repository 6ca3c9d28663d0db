// tests/filesystem/core_fixture.h
//
// A file-system core on real parts: the fake drive server on 127.0.0.1 (with its object storage)
// and an API client signed in to it, a real drive database file (filled from the server's nodes
// or written directly), unlocked account keys, a chunk cache and a range fetcher, a staging
// folder, a manual clock, and a DriveFileSystemCore built on them. Tests of every group of
// the core's operations derive from it.
//
//   class LookupTest : public CoreFixture {};
//   TEST_F(LookupTest, FindsAServerFile) {
//     std::string id = addServerNode(DriveNodeType::file, std::nullopt, "a.txt", 10).id;
//     syncFromServer();
//     EXPECT_EQ(core().lookup("a.txt", DriveFileSystemCore::rootInode).size, 10u);
//   }

#ifndef TESTS_FILESYSTEM_CORE_FIXTURE_H_
#define TESTS_FILESYSTEM_CORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/cache/chunk_store.h"
#include "Varnel/cache/range_fetcher.h"
#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/openssl/uuid.h"
#include "Varnel/store/drive_database.h"
#include "tests/keys/keys_test_support.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace varnel::testing {

// The bytes of `text`.
inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The notifications a core posted, in order. Thread-safe.
class NotificationLog final {
 public:
  void add(DarwinNotification notification) {
    std::lock_guard lock(mutex_);
    posted_.push_back(notification);
  }
  std::vector<DarwinNotification> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::size_t count(DarwinNotification notification) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(posted_.begin(), posted_.end(), notification));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DarwinNotification> posted_;
};

class CoreFixture : public ::testing::Test {
 protected:
  using Configuration = DriveFileSystemCore::Configuration;

  CoreFixture()
      : clock_(std::make_shared<ManualClock>()),
        stagingDirectory_(folder_ / "staging"),
        database_(DriveDatabase::open(folder_ / "drive.sqlite", clock_)),
        api_(std::make_shared<APIClient>(
            server_.baseURL(),
            std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}), transport_,
            std::nullopt, std::function<void()>{}, clock_)),
        logSink_(std::make_shared<CapturingLogSink>()) {
    keyStore_.saveAccountKeys(storedKeysWith(SymmetricKey::random()));
    keyRing_ = std::make_shared<KeyRing>(keyStore_, *clock_);
    std::filesystem::create_directories(folder_ / "chunks");
    chunks_ = std::make_shared<ChunkStore>(folder_ / "chunks", database_,
                                           Logger("cache", "core-test", logSink_));
    fetcher_ = std::make_shared<RangeFetcher>(api_, chunks_, keyRing_, transport_, 0,
                                              std::chrono::seconds(30), std::chrono::nanoseconds(0),
                                              clock_, Logger("cache", "core-test", logSink_));
    makeCore();
  }

  ~CoreFixture() override {
    server_.releaseHangs();
    server_.storage().releaseHangs();
    core_.reset();
  }

  // Replaces the core with a new one on the same parts and `configuration`; its notifications go
  // to `notifications_` and to `alsoNotify` when given. The old one is destroyed first.
  void makeCore(Configuration configuration = {}, DriveFileSystemCore::Notify alsoNotify = {}) {
    core_.reset();
    core_ = std::make_unique<DriveFileSystemCore>(
        database_, api_, fetcher_, keyRing_, stagingDirectory_, owner_, configuration,
        [log = notifications_, alsoNotify](DarwinNotification notification) {
          log->add(notification);
          if (alsoNotify) alsoNotify(notification);
        },
        clock_, Logger("filesystem", "core-test", logSink_));
  }

  DriveFileSystemCore& core() { return *core_; }

  // A node of the server's account (no parent: the drive's root), not yet in the database.
  DriveNode addServerNode(DriveNodeType type, std::optional<std::string> parentId, std::string name,
                          std::int64_t size = 0) {
    return server_.withState([&](FakeDriveState& state) {
      DriveNode& node = state.addNode(type, std::move(parentId), std::move(name), size);
      if (type == DriveNodeType::file) node.versionId = "v-" + node.id;
      return node;
    });
  }

  // A file of the server's account whose stored content is `content`.
  DriveNode addServerFile(std::optional<std::string> parentId, std::string name,
                          const Bytes& content) {
    DriveNode node = addServerNode(DriveNodeType::file, std::move(parentId), std::move(name),
                                   static_cast<std::int64_t>(content.size()));
    server_.storage().put(*node.versionId, content);
    return node;
  }

  // A file of the server's account whose content is `plaintext`, stored encrypted under a new
  // file key of the account's keys.
  DriveNode addEncryptedServerFile(std::optional<std::string> parentId, std::string name,
                                   const Bytes& plaintext) {
    DriveNode node = addServerNode(DriveNodeType::file, std::move(parentId), std::move(name),
                                   static_cast<std::int64_t>(plaintext.size()));
    FileEncryption enc = server_.storage().putEncrypted(*node.versionId, plaintext, *keyRing_);
    return server_.withState([&](FakeDriveState& state) {
      DriveNode& stored = state.nodes.at(node.id);
      stored.encrypted = true;
      stored.enc = enc;
      return stored;
    });
  }

  // Stores every node of the server's account in the database, in one write transaction.
  void syncFromServer() {
    std::vector<DriveNode> nodes = server_.withState([](FakeDriveState& state) {
      std::vector<DriveNode> all;
      for (const auto& [id, node] : state.nodes) all.push_back(node);
      return all;
    });
    database_->writer().write([&](Transaction& tx) {
      for (const DriveNode& node : nodes) database_->applyRemote(tx, node);
    });
  }

  // Stores `node` in the database as if the server had sent it; returns its row.
  NodeRecord storeNode(const DriveNode& node) { return *database_->applyRemote(node); }

  // A server-like node made here, in the database only.
  NodeRecord storeNode(DriveNodeType type, const std::string& parentId, const std::string& name,
                       std::int64_t size = 0) {
    DriveNode node{};
    node.id = randomUuidString();
    node.parentId =
        parentId == NodeRecord::rootId ? std::nullopt : std::optional<std::string>(parentId);
    node.type = type;
    node.name = name;
    node.size = size;
    if (type == DriveNodeType::file) node.versionId = "v-" + node.id;
    node.createdAt = clock_->now();
    node.updatedAt = clock_->now();
    return storeNode(node);
  }

  // The inode of the row with server id `id`; fails the test when there is none.
  std::uint64_t inodeOf(const std::string& id) {
    std::optional<NodeRecord> row = database_->nodeById(id);
    EXPECT_TRUE(row.has_value()) << "no row for " << id;
    return row ? static_cast<std::uint64_t>(*row->inode) : 0;
  }

  // Gives node row `node` a staging file holding `content` and an upload row in `status`, as a
  // first write would have; returns the upload row.
  UploadRecord stageContent(const NodeRecord& node, const std::string& content,
                            UploadStatus status = UploadStatus::writing) {
    std::string name = "w-" + randomUuidString();
    writeFile(stagingDirectory_ / name, content);
    return database_->insertUpload(
        UploadRecord(std::nullopt, *node.inode, name, node.id, node.parentId.value_or("root"),
                     node.name, static_cast<std::int64_t>(content.size()), node.mimeType,
                     node.versionId, status, clock_->now()));
  }

  static void writeFile(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }

  static std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The names of the files in the staging folder, sorted.
  std::vector<std::string> stagingNames() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(stagingDirectory_, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir folder_;
  FakeDriveServer server_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<CurlTransport> transport_ = std::make_shared<CurlTransport>();
  std::filesystem::path stagingDirectory_;
  std::shared_ptr<DriveDatabase> database_;
  std::shared_ptr<APIClient> api_;
  InMemoryKeyStore keyStore_;
  std::shared_ptr<KeyRing> keyRing_;
  std::shared_ptr<ChunkStore> chunks_;
  std::shared_ptr<RangeFetcher> fetcher_;
  FileOwner owner_{1234, 5678};
  std::shared_ptr<NotificationLog> notifications_ = std::make_shared<NotificationLog>();
  std::shared_ptr<CapturingLogSink> logSink_;
  std::unique_ptr<DriveFileSystemCore> core_;
};

}  // namespace varnel::testing

#endif  // TESTS_FILESYSTEM_CORE_FIXTURE_H_
