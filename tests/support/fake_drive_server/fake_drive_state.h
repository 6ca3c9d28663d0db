// tests/support/fake_drive_server/fake_drive_state.h
//
// The account behind the fake drive server: tokens, nodes, shares, devices, keys and pairing
// requests, kept as the wire models so that what the routes answer always decodes. Tests read and
// change it through FakeDriveServer::withState; the routes change it as the real server would.
// Not synchronised itself: the server guards it.

#ifndef TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_DRIVE_STATE_H_
#define TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_DRIVE_STATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/models/auth_response.h"
#include "Varnel/models/billing_info.h"
#include "Varnel/models/device.h"
#include "Varnel/models/device_keys.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/models/pairing_request.h"
#include "Varnel/models/share.h"
#include "Varnel/models/storage_usage.h"
#include "tests/support/fake_drive_server/fake_change_feed.h"
#include "tests/support/fake_drive_server/fake_share_seals.h"
#include "tests/support/fake_drive_server/fake_uploads.h"

namespace varnel::testing {

struct FakeDriveState {
  // Auth: the one session's pair; a refresh, a sign-in or a sign-up replaces both ("access-2",
  // "refresh-2", ...), after which the old refresh token is refused.
  AuthTokens tokens{"access-1", "refresh-1"};
  int tokenGeneration = 1;
  bool sessionActive = true;          // false once its refresh token was revoked by a sign-out
  bool accessTokenExpired = false;    // set by tests: the access token is refused until a refresh
  std::optional<int> refreshRefusal;  // set by tests: every refresh is answered with this status
  int refreshCount = 0;               // calls of "auth/refresh", refused ones included
  std::vector<std::string> revokedRefreshTokens;    // what sign-outs sent, in order
  std::map<std::string, std::string> desktopCodes;  // unused desktop codes -> their challenge
  User user;

  // Nodes by identifier; the root itself is not a node (parentId none means the root). A test may
  // add and erase entries directly; one that changes a stored node's parent or name in place puts
  // the node back with `putNode` (or its name hash with `setNameHmac`), so that `namedChildren`
  // finds it under its new name.
  std::map<std::string, DriveNode> nodes;
  std::map<std::string, std::string> nameHmacs;  // node id → hash of its encrypted name
  std::int64_t nextSeq = 1;
  // Every change of a node, for the change feed: the helpers below and the node routes record
  // theirs; a test that changes `nodes` directly records its change itself when it wants one.
  FakeChangeFeed changeFeed;

  StorageUsage storage{0, 10'000'000'000, std::nullopt};
  BillingInfo billing;
  std::vector<Device> devices;
  std::map<std::string, Share> shares;
  std::map<std::string, FakeShareSeals> shareSeals;  // by share id: what the owner sent
  std::size_t pendingNodesPerShare = 500;  // the most items "shares/pending" lists a share
  // Set by tests: item seals of these nodes are refused (in `rejected`, or dropped from a seal).
  std::set<std::string> refusedItemSeals;
  // Set by tests: shares whose payload is listed stale until a payload or seal replaces it.
  std::set<std::string> stalePayloads;
  // Set by tests, for a server that lies about which item a share is for. The creation and the
  // by-node lookup of the link of a node (key) answer as asked for another node (value), the
  // creation making that node's share when it has none.
  std::map<std::string, std::string> shareNodeSwaps;
  // Every answer that describes a share (key), the creation's too, names the claimed item in its
  // place, and the pending list and the item seals follow the claim as the truth.
  std::map<std::string, FakeShareClaim> shareClaims;
  std::int64_t emailsSentToday = 0;

  // Keys and pairing: what the client last sent, as stored.
  std::optional<KeyBundle> keyBundle;
  DeviceKeys deviceKeys;  // the registration of the device of the session above
  // Further devices of the account, each signed in with its own access token, which is always
  // accepted and never refreshed: access token → that device's registration. A request's device
  // is the one whose token it carries (`deviceFor`).
  std::map<std::string, DeviceKeys> otherDevices;
  std::optional<std::string> lastKeyProof;  // the "X-Key-Proof" of the last call that sent one
  std::optional<std::string> keyResetCode;  // the code the last reset-code call "e-mailed"
  std::optional<Date> keyResetCodeExpiresAt;
  // Where the server's mail goes, standing in for the user's mailbox: each text it would e-mail
  // (a key reset code) is handed over as it is sent, with the state locked. None: nowhere.
  std::function<void(const std::string& text)> mailbox;
  std::map<std::string, PairingRequest> pairings;
  // Set by tests playing a hostile server: rewrites each pairing request as it is answered to the
  // device `deviceId` (reads, listings and the answers of the steps), so that each device can be
  // shown its own version; `pairings` keeps the request as the steps left it.
  std::function<void(PairingRequest& shown, const std::string& deviceId)> rewritePairing;

  // Diagnostics reports, in the order received: the identifier given, whether the request came
  // with an accepted access token, and the body as sent.
  struct DiagnosticsReport {
    std::string id;
    bool signedIn = false;
    std::string body;
  };
  std::vector<DiagnosticsReport> diagnosticsReports;

  // The server's clock: fixed unless a test moves it, so answers are reproducible.
  Date now = Date(std::chrono::seconds(1'704'067'200));  // 2024-01-01T00:00:00Z
  int nextId = 1;

  // Where presigned download addresses point: "http://127.0.0.1:<port>/storage/", and how long
  // after `now` the addresses handed out expire.
  std::string storageBaseURL;
  std::chrono::seconds downloadURLLifetime{15 * 60};

  // Upload sessions and the rules by which they are cut (fake_uploads.h).
  FakeUploads uploads;

  FakeDriveState();

  // Whether an authenticated route takes "Bearer <accessToken>".
  bool acceptsAccessToken(std::string_view accessToken) const;
  // Signs in one more device with a new registration; returns its access token
  // ("access-device-<n>").
  std::string addDevice();
  // The registration of the device holding `accessToken`: one of `otherDevices`, else `deviceKeys`.
  DeviceKeys& deviceFor(std::string_view accessToken);
  // The registration of the device `deviceId`; null when no device of the account has that id.
  DeviceKeys* deviceWithId(std::string_view deviceId);

  // Replaces the pair with the next generation; the new access token is valid.
  void rotateTokens();
  // Starts a new session (a sign-in): a new pair, valid again after any sign-out.
  void startSession();

  // A new 24-hex-digit identifier, like the real server's object identifiers.
  std::string newId();

  // A folder or file node in the given parent (none: the root), stored, recorded in the change
  // feed and returned.
  DriveNode& addNode(DriveNodeType type, std::optional<std::string> parentId, std::string name,
                     std::int64_t size = 0);

  // Stores `node` as the server's current form of its id (replacing what was there) with the next
  // `seq` and `updatedAt` = `now`, records it in the change feed and returns the stored node.
  // Moving, renaming, trashing and restoring are all a changed node put back.
  DriveNode& putNode(DriveNode node);

  // Removes the node `id` for good and records its tombstone (the node with `deleted` set);
  // nothing when there is no such node.
  void removeNode(const std::string& id);

  // Sets (or, given none, removes) the hash of node `id`'s encrypted name.
  void setNameHmac(const std::string& id, const std::optional<std::string>& hmac);

  // The ids of the nodes (live or not) filed under the plain name `plainName` when given, else
  // under the name hash `nameHmac`, in folder `parentId` (none: the root): the candidates of a
  // name conflict among siblings, found without a walk over every node. An id may be filed under a
  // name or parent its node no longer has (changed in place): callers check each node they find.
  std::vector<std::string> namedChildren(const std::optional<std::string>& parentId,
                                         const std::optional<std::string>& plainName,
                                         const std::optional<std::string>& nameHmac) const;

 private:
  // Where a node is filed: its parent, and "p" + its plain name or "h" + its name hash.
  using NameSlot = std::pair<std::optional<std::string>, std::string>;
  // The slots of node `id` as it is stored now.
  std::vector<NameSlot> slotsOf(const std::string& id) const;
  void fileNode(const std::string& id) const;
  void unfileNode(const std::string& id) const;
  // Files every node afresh when entries were added or erased behind the index's back; `storing`,
  // when given, names a node just stored and about to be filed.
  void refreshIndex(const std::string* storing = nullptr) const;

  // The name index, kept by the helpers above; rebuilt when its count of nodes disagrees with
  // `nodes`.
  mutable std::map<NameSlot, std::set<std::string>> namedIds_;
  mutable std::map<std::string, std::vector<NameSlot>> filedSlots_;  // node id → its slots
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_DRIVE_STATE_H_
