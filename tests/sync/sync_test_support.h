// tests/sync/sync_test_support.h
//
// A sync engine over real parts: a database file in a temporary folder, an API client signed in to
// the fake drive server, a key ring over an in-memory key store holding a fixed account key, and
// a notify hook that counts the pages it is told about.

#ifndef TESTS_SYNC_SYNC_TEST_SUPPORT_H_
#define TESTS_SYNC_SYNC_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/crypto/account_keys.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/sync/sync_engine.h"
#include "tests/crypto/crypto_test_support.h"
#include "tests/keys/keys_test_support.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sqlite_shell.h"
#include "tests/support/temp_dir.h"

namespace varnel::testing {

// The account's name key sealing `name`, as the server stores it (unpadded base64url).
inline std::string sealedName(std::string_view name) {
  return base64URLEncode(AccountKeys(fixedMasterKey()).encryptName(name));
}

// The next byte from `fd` within `timeoutMs`; none at the end, on a time-out or an error.
inline std::optional<char> nextByte(int fd, int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, timeoutMs) != 1) return std::nullopt;
  char byte = 0;
  if (::read(fd, &byte, 1) != 1) return std::nullopt;
  return byte;
}

class SyncEngineFixture : public ::testing::Test {
 protected:
  SyncEngineFixture()
      : clock_(std::make_shared<ManualClock>()),
        database_(DriveDatabase::open(temp_ / "drive.sqlite", clock_)),
        tokens_(std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"})),
        session_(std::make_shared<CurlTransport>()),
        api_(std::make_shared<APIClient>(server_.baseURL(), tokens_, session_, std::nullopt,
                                         std::function<void()>{}, clock_)),
        keyRing_(std::make_shared<KeyRing>(keyStore_, *clock_)),
        log_(std::make_shared<CapturingLogSink>()) {
    keyStore_.saveAccountKeys(storedKeysWith(fixedMasterKey()));
  }
  ~SyncEngineFixture() override { server_.releaseHangs(); }

  // A new engine over the fixture's parts; without the key ring when `withKeyRing` is false. Its
  // notify hook counts `pagesNotified_`, then calls `notify` when one is given.
  std::unique_ptr<SyncEngine> makeEngine(std::int64_t pageSize = 1000, bool withKeyRing = true,
                                         DarwinNotificationHook notify = {}) {
    return std::make_unique<SyncEngine>(
        api_, database_, withKeyRing ? keyRing_ : nullptr, session_, pageSize,
        [this, notify = std::move(notify)](DarwinNotification notification) {
          if (notification == DarwinNotification::dbChanged) ++pagesNotified_;
          if (notify) notify(notification);
        },
        SyncReconnectPolicy(std::chrono::seconds(1), std::chrono::seconds(30), 0),
        std::chrono::seconds(90), clock_, Logger("app.quillbox.sync", "SyncEngine", log_));
  }

  // Runs `body(FakeDriveState&)` with the server's state locked.
  template <typename Body>
  auto onServer(Body&& body) {
    return server_.withState(std::forward<Body>(body));
  }

  // A node stored on the server and recorded in its change feed.
  DriveNode addFolder(std::optional<std::string> parent, std::string name) {
    return onServer([&](FakeDriveState& state) {
      return state.addNode(DriveNodeType::folder, std::move(parent), std::move(name));
    });
  }
  DriveNode addFile(std::optional<std::string> parent, std::string name) {
    return onServer([&](FakeDriveState& state) {
      return state.addNode(DriveNodeType::file, std::move(parent), std::move(name), 10);
    });
  }
  // Puts `node` back on the server as changed (a move, a rename, the trash).
  void change(const DriveNode& node) {
    onServer([&](FakeDriveState& state) { state.putNode(node); });
  }

  // The "cursor" of every change-feed request so far, in order.
  std::vector<std::string> requestedCursors() const {
    std::vector<std::string> cursors;
    for (const RecordedRequest& request : server_.requests()) {
      if (request.path != "sync/changes") continue;
      for (const auto& [name, value] : request.query) {
        if (name == "cursor") cursors.push_back(value);
      }
    }
    return cursors;
  }

  std::string shell(const std::string& sql) const {
    return sqliteShell(temp_ / "drive.sqlite", sql);
  }

  // The stored name of the node `id`, "" when there is no row.
  std::string storedName(const std::string& id) const {
    std::optional<NodeRecord> row = database_->nodeById(id);
    return row ? row->name : "";
  }

  TempDir temp_;
  FakeDriveServer server_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<DriveDatabase> database_;
  std::shared_ptr<InMemoryTokenStore> tokens_;
  std::shared_ptr<CurlTransport> session_;
  std::shared_ptr<APIClient> api_;
  InMemoryKeyStore keyStore_;
  std::shared_ptr<KeyRing> keyRing_;
  std::shared_ptr<CapturingLogSink> log_;
  std::atomic<int> pagesNotified_{0};
};

}  // namespace varnel::testing

#endif  // TESTS_SYNC_SYNC_TEST_SUPPORT_H_
