// The full wire form of every body that is read: each member present, in the order the wire lists
// them. Reading and writing again must give the same bytes, which holds only when every key is
// spelt as on the wire, every member is read, and the members are written in declaration order.

#include <gtest/gtest.h>

#include <string>

#include "Varnel/models/api_error.h"
#include "Varnel/models/auth_response.h"
#include "Varnel/models/billing_info.h"
#include "Varnel/models/completed_part.h"
#include "Varnel/models/device.h"
#include "Varnel/models/device_keys.h"
#include "Varnel/models/download_url.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/drive_node_with_path.h"
#include "Varnel/models/items_response.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/models/node_name.h"
#include "Varnel/models/pairing_request.h"
#include "Varnel/models/query_enumerations.h"
#include "Varnel/models/seal_share_payload.h"
#include "Varnel/models/share.h"
#include "Varnel/models/share_email_payload.h"
#include "Varnel/models/share_pending_response.h"
#include "Varnel/models/storage_usage.h"
#include "Varnel/models/sync_changes_response.h"
#include "Varnel/models/upload_session.h"
#include "coding_test_support.h"

namespace varnel {
namespace {

using testing::RoundTrip;
using testing::roundTrip;

// These constants are initialised from top to bottom at start-up, and later ones copy earlier
// ones: kNode contains kEnc and kPairing contains kGrant. Moving a piece below its user would read
// a string that is not constructed yet.
const std::string kEnc = R"({"v":1,"wrappedKey":"d3JhcHBlZA","keyVersion":1})";
// Optional members are filled in too, because an absent one would be skipped in both directions
// and prove nothing. The times are part of the check: 23:59:59.120Z must come back with three
// decimals, the final zero included. The text has to end in the node's own closing brace, since
// the test of the node with a path inserts before the last character.
const std::string kNode =
    R"({"id":"65f0c0ffee0000000000abcd","parentId":"65f0c0ffee0000000000abce","type":"file",)"
    R"("name":"a.txt","size":42,"mimeType":"text/plain","versionId":"v7","sha256":"e3b0",)"
    R"("seq":9,"createdAt":"2024-02-29T23:59:59.120Z","updatedAt":"2024-03-01T00:00:00.000Z",)"
    R"("trashedAt":"2024-03-02T00:00:00.000Z","deleted":true,"encrypted":true,)"
    R"("encryptedName":"bmFtZQ","enc":)" +
    kEnc + "}";
const std::string kUser =
    R"({"id":"u1","name":"Ada","email":"ada@example.com","createdAt":"2024-01-01T00:00:00.000Z"})";
// Shared by five rows of the table: the grant itself, the device keys, the key setup, the pairing
// and the list of pairings.
const std::string kGrant = R"({"approverPublicKey":"BApk","wrap":"d3JhcA","keyVersion":2})";
// The URL must pass through unchanged: %2F stays percent-encoded, and the slashes are written bare
// although JSON would also allow them escaped.
const std::string kPartURL = R"({"partNumber":1,"url":"https://s.example/u1/1?X-Sig=abc%2F"})";
// Here wrappedKey is a direct member, unlike in kNode, where it sits inside enc.
const std::string kPendingNode =
    R"({"id":"n1","parentId":"p1","type":"file","name":"a","encrypted":true,"encryptedName":"bg",)"
    R"("versionId":"v1","wrappedKey":"d2s"})";
// The node in here is a short summary with members of its own, not a kNode. Both nodeId and
// uploadId are set so that both keys are covered; reading is expected to accept them together.
const std::string kShare =
    R"({"id":"s1","nodeId":"n1","uploadId":"u1","kind":"folder","status":"active",)"
    R"("node":{"name":"Docs","encrypted":true,"encryptedName":"RG9jcw","size":4096,"trashed":true},)"
    R"("passwordProtected":true,"expiresAt":"2024-04-01T00:00:00.000Z","generation":3,)"
    R"("ownerWrap":"b3c","keyWrap":"a3c","ownerSecret":"b3M","ownerShareKey":"b3NL","views":5,)"
    R"("downloads":2,"lastAccessedAt":"2024-03-03T00:00:00.000Z",)"
    R"("recipients":[{"email":"bob@example.com","sentAt":"2024-03-02T10:00:00.000Z"}],)"
    R"("createdAt":"2024-03-01T00:00:00.000Z","updatedAt":"2024-03-02T00:00:00.000Z"})";
// The grant goes between nonce and status, and expiresAt comes before createdAt. Writing the two
// dates the other way round would fail the byte comparison even though both values were read
// correctly.
const std::string kPairing =
    R"({"id":"p1","deviceId":"d1","deviceName":"Laptop","devicePlatform":"windows",)"
    R"("devicePublicKey":"BPK","commitment":"Y29t","approverDeviceId":"d2",)"
    R"("approverPublicKey":"BAPK","nonce":"bm9uY2U","grant":)" +
    kGrant +
    R"(,"status":"revealed","expiresAt":"2024-03-01T00:05:00.000Z",)"
    R"("createdAt":"2024-03-01T00:00:00.000Z"})";

struct WireForm {
  const char* model;
  RoundTrip run;
  // Both the input and the expected output, so it must be spelt as the encoder writes it: no
  // spaces, and no escapes the encoder would not use itself.
  std::string text;
};

// A key misspelt in the model shows up as a lost member if it is optional and as a decoding error
// if it is required. A new optional member that is not added to its text here goes unnoticed: it
// is absent on reading, left out on writing, and the bytes still agree.
TEST(WireForms, EveryReadableBodyRoundTripsByteForByte) {
  // Wrapping types reuse the constants, so one mistake in the node shows in four rows: DriveNode,
  // its ItemsResponse, SyncChangesResponse and CompleteUploadResponse. The node list holds two
  // nodes to cover the comma between elements. The last three rows are enumerations, whose whole
  // body is a bare JSON string.
  const WireForm forms[] = {
      {"FileEncryption", roundTrip<FileEncryption>, kEnc},
      {"EncryptedName", roundTrip<EncryptedName>, R"({"encryptedName":"bmFtZQ","nameHmac":"ab"})"},
      {"DriveNode", roundTrip<DriveNode>, kNode},
      {"DrivePathComponent", roundTrip<DrivePathComponent>,
       R"({"id":"p1","name":"Docs","encryptedName":"RG9jcw"})"},
      {"ItemsResponse<DriveNode>", roundTrip<ItemsResponse<DriveNode>>,
       R"({"items":[)" + kNode + "," + kNode + "]}"},
      {"DownloadURL", roundTrip<DownloadURL>,
       R"({"id":"n1","versionId":"v7","url":"https://s.example/n1?sig=a%2Fb&exp=1",)"
       R"("expiresAt":"2024-03-01T00:15:00.000Z"})"},
      {"SyncChangesResponse", roundTrip<SyncChangesResponse>,
       R"({"items":[)" + kNode + R"(],"cursor":9007199254740993,"hasMore":true})"},
      {"SyncChangeEvent", roundTrip<SyncChangeEvent>, R"({"cursor":12})"},
      {"StorageUsage", roundTrip<StorageUsage>,
       R"({"used":5000000000,"limit":10000000000,"overLimit":true})"},
      {"Device", roundTrip<Device>,
       R"({"id":"d1","name":"Desk","platform":"web","appVersion":"1.2.3",)"
       R"("lastSeenAt":"2024-03-01T00:00:00.000Z","createdAt":"2024-01-01T00:00:00.000Z",)"
       R"("current":true,"hasKeys":true})"},
      {"User", roundTrip<User>, kUser},
      {"AuthTokens", roundTrip<AuthTokens>, R"({"accessToken":"at","refreshToken":"rt"})"},
      {"AuthResponse", roundTrip<AuthResponse>,
       R"({"user":)" + kUser + R"(,"tokens":{"accessToken":"at","refreshToken":"rt"}})"},
      {"APIError", roundTrip<APIError>, R"({"message":"Name taken","code":"NAME_CONFLICT"})"},
      {"BillingInfo", roundTrip<BillingInfo>,
       R"({"enabled":true,"tier":2,"status":"trialing","currentPeriodEnd":"2024-04-01T00:00:00.000Z",)"
       R"("cancelAtPeriodEnd":true,"hasCustomer":true,"used":1,"limit":2,"overLimit":false})"},
      {"UploadPartURL", roundTrip<UploadPartURL>, kPartURL},
      {"UploadSession", roundTrip<UploadSession>,
       R"({"uploadId":"u1","versionId":"v8","mode":"multipart","partSize":8388736,)"
       R"("partCount":3,"storedSize":20971648,"parts":[)" +
           kPartURL + R"(],"expiresAt":"2024-03-01T01:00:00.000Z"})"},
      {"UploadPartsResponse", roundTrip<UploadPartsResponse>,
       R"({"parts":[)" + kPartURL + R"(],"expiresAt":"2024-03-01T01:00:00.000Z"})"},
      {"CompletedPart", roundTrip<CompletedPart>, R"({"partNumber":2,"etag":"\"9b2cf\""})"},
      {"CompleteUploadPayload", roundTrip<CompleteUploadPayload>,
       R"({"parts":[{"partNumber":1,"etag":"e1"}],"sha256":"e3b0"})"},
      {"CompleteUploadResponse", roundTrip<CompleteUploadResponse>,
       R"({"node":)" + kNode + R"(,"conflict":true})"},
      {"KeyMigration", roundTrip<KeyMigration>, R"({"total":10,"done":4})"},
      {"KeyBundle", roundTrip<KeyBundle>,
       R"({"state":"migrating","keyVersion":2,"recoveryWrap":"cnc","ownerProofHash":"b3Bo",)"
       R"("dropPublicKey":"ZHBr","dropPrivateWrap":"ZHB3","migration":{"total":10,"done":4}})"},
      {"DeviceGrantPayload", roundTrip<DeviceGrantPayload>, kGrant},
      {"DeviceKeys", roundTrip<DeviceKeys>,
       R"({"deviceId":"d1","publicKey":"BPK","grant":)" + kGrant + "}"},
      {"KeySetupPayload", roundTrip<KeySetupPayload>,
       R"({"recoveryWrap":"cnc","ownerProofHash":"b3Bo","devicePublicKey":"BPK","deviceGrant":)" +
           kGrant + R"(,"dropPublicKey":"ZHBr","dropPrivateWrap":"ZHB3"})"},
      {"DisableKeysResponse", roundTrip<DisableKeysResponse>, R"({"state":"disabling"})"},
      {"ResetCodeResponse", roundTrip<ResetCodeResponse>,
       R"({"expiresAt":"2024-03-01T00:10:00.000Z"})"},
      {"CreatedPairing", roundTrip<CreatedPairing>,
       R"({"id":"p1","expiresAt":"2024-03-01T00:05:00.000Z"})"},
      {"PairingRequest", roundTrip<PairingRequest>, kPairing},
      {"ItemsResponse<PairingRequest>", roundTrip<ItemsResponse<PairingRequest>>,
       R"({"items":[)" + kPairing + "]}"},
      {"PairingEvent", roundTrip<PairingEvent>, R"({"id":"p1","status":"denied"})"},
      {"Share", roundTrip<Share>, kShare},
      {"ItemsResponse<Share>", roundTrip<ItemsResponse<Share>>, R"({"items":[)" + kShare + "]}"},
      {"ShareItemSeal", roundTrip<ShareItemSeal>,
       R"({"nodeId":"n1","versionId":"v1","sealed":"c2Vh"})"},
      {"SharePendingNode", roundTrip<SharePendingNode>, kPendingNode},
      {"SharePendingResponse", roundTrip<SharePendingResponse>,
       R"({"shares":[{"id":"s1","generation":3,"payloadStale":false,"nodes":[)" + kPendingNode +
           "]}]}"},
      {"ShareEmailPayload", roundTrip<ShareEmailPayload>,
       R"({"recipients":["a@example.com","b@example.com"],"link":"https://q.example/s/s1#k",)"
       R"("name":"Docs","message":"Have a look"})"},
      {"ShareEmailResponse", roundTrip<ShareEmailResponse>, R"({"sent":2,"remainingToday":8})"},
      {"PutShareItemsResponse", roundTrip<PutShareItemsResponse>, R"({"rejected":["n1","n2"]})"},
      {"DriveSortField", roundTrip<DriveSortField>, R"("size")"},
      {"DriveSortOrder", roundTrip<DriveSortOrder>, R"("desc")"},
      {"DownloadDisposition", roundTrip<DownloadDisposition>, R"("attachment")"},
  };
  for (const WireForm& form : forms) {
    // Caught form by form, so that one that cannot be read is reported by name and the rest are
    // still tried; ADD_FAILURE does not leave the test.
    try {
      EXPECT_EQ(form.run(form.text), form.text) << form.model;
    } catch (const std::exception& error) {
      ADD_FAILURE() << form.model << ": " << error.what();
    }
  }
}

// The path lies beside the node's members in one flat object, although the type keeps the node as
// a member of its own.
TEST(WireForms, NodeWithPathReadsEveryNodeMember) {
  std::string body = kNode;
  // size() - 1 is the place of the last brace. kNode ends in two, one for enc and one for the
  // node, so {"enc":{}} would become {"enc":{},"path":[]}. One character earlier would put the
  // path inside enc, and at size() it would follow the closed object.
  body.insert(body.size() - 1, R"(,"path":[{"id":"p1","name":"Docs","encryptedName":"RG9jcw"}])");
  DriveNodeWithPath withPath = APICoding::decode<DriveNodeWithPath>(body);
  // Compared with the node read from the text without a path, so a member lost only in the
  // combined type shows as a difference.
  EXPECT_EQ(withPath.node, APICoding::decode<DriveNode>(kNode));
  // The path has to be written after the last node member, where the insertion put it.
  EXPECT_EQ(APICoding::encode(withPath), body);
}

}  // namespace
}  // namespace varnel
