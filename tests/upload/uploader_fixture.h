// tests/upload/uploader_fixture.h
//
// An uploader of a signed-in account against the fake drive server: a real database in a fresh
// container, its staging folder, a key ring over an in-memory key store holding the account keys
// (encrypting writes or not), and helpers that make node rows, upload rows and staging files as
// the file-system core leaves them.

#ifndef TESTS_UPLOAD_UPLOADER_FIXTURE_H_
#define TESTS_UPLOAD_UPLOADER_FIXTURE_H_

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/store/app_group.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/upload/uploader.h"
#include "tests/crypto/crypto_test_support.h"
#include "tests/keys/keys_test_support.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/upload/upload_test_support.h"

namespace varnel::testing {

class UploaderFixture : public UploadServerFixture {
 protected:
  // The account's container (database, staging folder, run lock) is `container`, else a folder
  // of the test's own.
  explicit UploaderFixture(const std::optional<std::filesystem::path>& container = std::nullopt)
      : group_("test.group", container.value_or(temp_ / "group")),
        database_(DriveDatabase::open(group_, clock_)),
        keyRing_(std::make_shared<KeyRing>(keyStore_, *clock_)) {
    setEncryption(false);
  }

  // Stores the account keys with the flag that says whether writes are encrypted.
  void setEncryption(bool encryptsWrites) {
    keyStore_.inner.saveAccountKeys(storedKeysWith(fixedMasterKey(), encryptsWrites));
    keyRing_->reset();
  }

  // A new uploader on the fixture's container; without a key ring when `withKeys` is false.
  std::unique_ptr<Uploader> makeUploader(bool withKeys = true, int maxConcurrentParts = 4) {
    return std::make_unique<Uploader>(
        api_, database_, withKeys ? keyRing_ : nullptr, group_.stagingDirectory(), transport_,
        [] { return DriveSettings{}; }, maxConcurrentParts, Uploader::CacheSeeder{},
        [](DarwinNotification) {}, group_.containerURL() / "uploader.lock", clock_,
        Logger("test", "uploader", log_));
  }

  std::filesystem::path staging(const std::string& name) const {
    return group_.stagingDirectory() / name;
  }

  // Writes `content` to the staging file `name` (replacing it).
  void writeStaging(const std::string& name, const std::string& content) {
    std::ofstream(staging(name), std::ios::binary | std::ios::trunc) << content;
  }

  static std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The names in the staging folder.
  std::set<std::string> stagingNames() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(group_.stagingDirectory())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // A local-only file row `name` in the root, as the file-system core makes for a new file.
  NodeRecord newLocalFile(const std::string& name,
                          const std::optional<std::string>& mimeType = "text/plain") {
    return database_->createLocal(2, name, mimeType);
  }

  // A file `name` in the root known to the server (version "v1-<id>"), stored in the database.
  NodeRecord knownFile(const std::string& name) {
    DriveNode node = server_.withState([&](FakeDriveState& state) {
      DriveNode& stored = state.addNode(DriveNodeType::file, std::nullopt, name);
      stored.versionId = "v1-" + stored.id;
      stored.mimeType = "application/pdf";
      return stored;
    });
    return *database_->applyRemote(node);
  }

  // A pending upload row for `node` whose staging file `stagingName` holds `content`; a known
  // node's row names it with its version as the base.
  UploadRecord pendingRow(const NodeRecord& node, const std::string& stagingName,
                          const std::string& content,
                          const std::optional<std::string>& mimeType = std::nullopt) {
    writeStaging(stagingName, content);
    UploadRecord row(std::nullopt, *node.inode, stagingName, std::nullopt,
                     node.parentId.value_or("root"), node.name,
                     static_cast<std::int64_t>(content.size()), mimeType, std::nullopt,
                     UploadStatus::pending, clock_->now());
    return database_->insertUpload(row);
  }

  UploadRecord rowNow(std::int64_t id) const { return *database_->upload(id); }

  // The JSON bodies of every POST "uploads" the server received, in order.
  std::vector<nlohmann::json> createBodies() const {
    std::vector<nlohmann::json> bodies;
    for (const RecordedRequest& request : server_.requests()) {
      if (request.method == "POST" && request.path == "uploads") bodies.push_back(request.json());
    }
    return bodies;
  }

  TempDir temp_;
  AppGroup group_;
  std::shared_ptr<DriveDatabase> database_;
  CountingKeyStore keyStore_;
  std::shared_ptr<KeyRing> keyRing_;
  AccountKeys account_{fixedMasterKey()};
  std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
};

}  // namespace varnel::testing

#endif  // TESTS_UPLOAD_UPLOADER_FIXTURE_H_
