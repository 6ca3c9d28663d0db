// tests/sharing/sharing_fixture.h
//
// An owner's device for the sharing tests: a fake drive server with an API client signed in to
// it, a real database in a fresh container, a key ring over an in-memory key store holding the
// account keys, and the sealer over them. Nodes are added to the server and, as the sync engine
// would store them, to the database; the tests open every seal themselves, with the keys they know.

#ifndef TESTS_SHARING_SHARING_FIXTURE_H_
#define TESTS_SHARING_SHARING_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/crypto/account_keys.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/crypto/share_link.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/sharing/share_sealer.h"
#include "Varnel/store/drive_database.h"
#include "tests/crypto/crypto_test_support.h"
#include "tests/keys/keys_test_support.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace varnel::testing {

// The web application's address that the tests' links are made under.
inline constexpr const char* kWebBase = "https://web.example.test/";
inline const Url& webBase() {
  static const Url base = *Url::parse(kWebBase);
  return base;
}

// The bytes of unpadded base64url text; a test failure and no bytes when it is none.
inline Bytes decoded(const std::optional<std::string>& text) {
  std::optional<Bytes> bytes = text ? base64URLDecode(*text) : std::nullopt;
  if (!bytes) ADD_FAILURE() << "not base64url: " << text.value_or("<none>");
  return bytes.value_or(Bytes{});
}

// A link as its holder opens it: the payload and the items, by node id.
struct OpenedLink {
  ShareLink::Payload payload;
  std::map<std::string, ShareLink::Payload> items;
};

class SharingFixture : public ::testing::Test {
 protected:
  SharingFixture()
      : api(server.baseURL(),
            std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
            std::make_shared<CurlTransport>(), std::nullopt, {}, clock),
        database(DriveDatabase::open(AppGroup("test.group", temp / "group"), clock)) {
    unlock(true);
  }
  ~SharingFixture() override { server.releaseHangs(); }

  // Stores the account keys with the given flag (a new ring state is read at once).
  void unlock(bool encryptsWrites) {
    keyStore.inner.saveAccountKeys(storedKeysWith(fixedMasterKey(), encryptsWrites));
    keyRing.reset();
  }

  // A node in `parent` (none: the drive's root) on the server and, unless `localToo` is false, in
  // the database with its plain name. An end-to-end node has only an encrypted name on the server,
  // and a file of it a new file key (kept in `fileKeys`) wrapped in its header. Files get version
  // "v1-<id>".
  DriveNode addNode(DriveNodeType type, std::optional<std::string> parent, const std::string& name,
                    bool endToEnd, bool localToo = true) {
    DriveNode node = server.withState([&](FakeDriveState& state) {
      DriveNode& stored = state.addNode(type, std::move(parent), name);
      if (type == DriveNodeType::file) stored.versionId = "v1-" + stored.id;
      if (endToEnd) {
        stored.name.reset();
        stored.encrypted = true;
        stored.encryptedName = base64URLEncode(account.encryptName(name));
      }
      if (endToEnd && type == DriveNodeType::file) {
        SymmetricKey key = AccountKeys::newFileKey();
        stored.enc = FileEncryption{1, base64URLEncode(account.wrapFileKey(key)), 1};
        fileKeys.insert_or_assign(stored.id, key);
      }
      return stored;
    });
    if (localToo) storeLocally(node, name);
    return node;
  }

  // `count` files named "<prefix><index>.txt" in `parent`, on the server and in the database, as
  // addNode makes them, stored in one go.
  std::vector<DriveNode> addFiles(const std::string& parent, int count, bool endToEnd,
                                  const std::string& prefix = "f") {
    std::vector<DriveNode> made = server.withState([&](FakeDriveState& state) {
      std::vector<DriveNode> nodes;
      for (int index = 0; index < count; ++index) {
        std::string name = prefix + std::to_string(index) + ".txt";
        DriveNode& node = state.addNode(DriveNodeType::file, parent, name);
        node.versionId = "v1-" + node.id;
        if (endToEnd) {
          node.name.reset();
          node.encrypted = true;
          node.encryptedName = base64URLEncode(account.encryptName(name));
          SymmetricKey key = AccountKeys::newFileKey();
          node.enc = FileEncryption{1, base64URLEncode(account.wrapFileKey(key)), 1};
          fileKeys.insert_or_assign(node.id, key);
        }
        names.insert_or_assign(node.id, name);
        nodes.push_back(node);
      }
      return nodes;
    });
    database->writer().write([&](Transaction& transaction) {
      for (DriveNode node : made) {
        node.name = names.at(node.id);
        database->applyRemote(transaction, node);
      }
    });
    return made;
  }

  // Gives the end-to-end file `file` named `name` a new version ("v2-<id>") with a new file key on
  // the server, which this device then syncs; returns the new key.
  SymmetricKey newVersion(const DriveNode& file, const std::string& name) {
    SymmetricKey key = AccountKeys::newFileKey();
    DriveNode changed = server.withState([&](FakeDriveState& state) {
      DriveNode& node = state.nodes.at(file.id);
      node.versionId = "v2-" + file.id;
      node.enc = FileEncryption{1, base64URLEncode(account.wrapFileKey(key)), 1};
      return node;
    });
    storeLocally(changed, name);
    return key;
  }

  // Stores `node` in the database with `name` as the sync engine stores it.
  void storeLocally(DriveNode node, const std::string& name) {
    node.name = name;
    database->applyRemote(node);
  }

  // A new pending share of `nodeId` (POST "shares").
  Share createShare(const std::string& nodeId) { return api.createShare(nodeId, std::nullopt); }

  // Seals `share` through the server with `secret` and the owner material the sealer makes, and
  // the root's payload; returns the sealed share (its generation moved on). No items. With `bound`
  // false, the owner material is wrapped as it was before links were bound to their item: both
  // owner seals with random nonces.
  Share sealThroughServer(const Share& share, ByteView secret, bool bound = true) {
    ShareLink::Secrets secrets = ShareLink::secrets(secret, share.id, std::nullopt);
    ShareOwnerKeys ownerKeys =
        bound ? sealer.makeOwnerKeys(secret, secrets.shareKey, share.id, *sealer.subjectOf(share))
              : ShareOwnerKeys::wrapped(
                    base64URLEncode(ShareLink::sealSecret(secret, account, share.id)),
                    base64URLEncode(
                        ShareLink::sealShareKey(secrets.shareKey, account.wrapKey(), share.id)));
    ShareSealer::Root root = sealer.resolveRoot(share);
    std::string payload = base64URLEncode(sealer.makeSealedPayload(
        root, secrets.shareKey, share.id, ShareSealer::exposureOf(ownerKeys)));
    return api.sealShare(share.id, SealSharePayload{ownerKeys, share.generation, payload,
                                                    root.isFolder ? std::nullopt : root.versionId,
                                                    secrets.accessHash, false, std::nullopt});
  }

  // Replaces the owner material the server keeps for `shareId` with plain material holding
  // `secret` and its share key, as a share sealed in the clear has it; returns the share.
  Share makePlainOnServer(const std::string& shareId, ByteView secret) {
    SymmetricKey shareKey = ShareLink::secrets(secret, shareId, std::nullopt).shareKey;
    return server.withState([&](FakeDriveState& state) {
      Share& share = state.shares.at(shareId);
      share.ownerWrap.reset();
      share.keyWrap.reset();
      share.ownerSecret = base64URLEncode(secret);
      share.ownerShareKey = base64URLEncode(shareKey.bytes());
      share.status = ShareStatus("active");
      return share;
    });
  }

  // What the server keeps for the share.
  FakeShareSeals sealsOf(const std::string& shareId) {
    return server.withState([&](FakeDriveState& state) { return state.shareSeals[shareId]; });
  }

  // What a holder of the link `url` is served, as the web application would fetch it with nothing
  // but the URL: GET "links/<share id>" with the access hash of the URL's secret, every seal opened
  // with the share key of that secret. None when the server serves nothing for it.
  std::optional<OpenedLink> openAsHolder(const Url& url) {
    const std::string& text = url.absoluteString();
    std::size_t hash = text.find('#');
    std::string path = text.substr(0, hash);
    std::string shareId = path.substr(path.rfind('/') + 1);
    ShareLink::Secrets secrets =
        ShareLink::secrets(ShareLink::parseFragment(text.substr(hash + 1)), shareId, std::nullopt);
    HTTPRequest request(*Url::parse(server.baseURL().absoluteString() + "/links/" + shareId));
    request.headers.set("X-Share-Access-Hash", secrets.accessHash);
    HTTPResponse answer = CurlTransport().send(request);
    if (answer.status == 404) return std::nullopt;
    EXPECT_EQ(answer.status, 200);
    nlohmann::json body = nlohmann::json::parse(answer.body.begin(), answer.body.end());
    OpenedLink opened{ShareLink::openPayload(decoded(body["payload"].get<std::string>()),
                                             secrets.shareKey, shareId),
                      {}};
    for (const nlohmann::json& item : body["items"]) {
      std::string nodeId = item["nodeId"].get<std::string>();
      opened.items.insert_or_assign(
          nodeId, ShareLink::openItem(decoded(item["sealed"].get<std::string>()), secrets.shareKey,
                                      nodeId));
    }
    return opened;
  }

  // How many requests with this method reached a path beginning with `prefix`.
  std::size_t requestsTo(std::string_view method, std::string_view prefix) const {
    std::size_t count = 0;
    for (const RecordedRequest& request : server.requests()) {
      if (request.method == method && request.path.starts_with(prefix)) ++count;
    }
    return count;
  }

  FakeDriveServer server;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  APIClient api;
  TempDir temp;
  std::shared_ptr<DriveDatabase> database;
  CountingKeyStore keyStore;
  KeyRing keyRing{keyStore, *clock};
  std::shared_ptr<CapturingLogSink> logSink = std::make_shared<CapturingLogSink>();
  ShareSealer sealer{api, *database, keyRing, Logger("test", "ShareSealer", logSink)};
  AccountKeys account{fixedMasterKey()};
  std::map<std::string, SymmetricKey> fileKeys;
  std::map<std::string, std::string> names;  // the plain names of the nodes addFiles made
};

// Whether `blob` opens under `key` for `label` and `context` (Seal::open of the crypto formats).
inline bool opensWith(ByteView blob, const SymmetricKey& key, Seal::Label label, ByteView context) {
  try {
    Seal::open(blob, key, label, context);
    return true;
  } catch (const E2ECryptoError&) {
    return false;
  }
}

}  // namespace varnel::testing

namespace varnel {
// Readable failure messages for errors compared with EXPECT_EQ.
inline void PrintTo(const ShareError& error, std::ostream* out) { *out << error.what(); }
}  // namespace varnel

#endif  // TESTS_SHARING_SHARING_FIXTURE_H_
