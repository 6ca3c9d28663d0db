// Every endpoint operation against the fake drive server: what the server received (method, raw
// path, query items in order, body bytes, proof header) and what the operation gave back.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "tests/api/api_test_support.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

// The JSON constants serve as the server's answer and as the expected text after decoding and
// encoding again. They must therefore match the encoder byte for byte: no spaces, the same field
// order, and dates with three decimals and "Z". A reordered field would still decode but fail the
// comparison.
constexpr const char* kNode =
    R"({"id":"n1","parentId":"p1","type":"folder","name":"Docs","size":0,"seq":3,)"
    R"("createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-01T00:00:00.000Z",)"
    R"("deleted":false,"encrypted":false})";
constexpr const char* kDownload =
    R"({"id":"n1","versionId":"v1","url":"https://s.example/x","expiresAt":"2024-01-01T00:15:00.000Z"})";
// The nested "node" has its own small set of fields, not those of kNode, so the two cannot stand
// in for each other.
constexpr const char* kShare =
    R"({"id":"s1","nodeId":"n1","kind":"file","status":"active","node":{"name":"a.txt",)"
    R"("encrypted":false,"size":5,"trashed":false},"passwordProtected":false,"generation":1,)"
    R"("views":0,"downloads":0,"recipients":[],"createdAt":"2024-01-01T00:00:00.000Z",)"
    R"("updatedAt":"2024-01-01T00:00:00.000Z"})";
// The respond, reveal, approve and deny rows all answer with this same pending pairing. They check
// the request and the decoding, not how a pairing's status moves on.
constexpr const char* kPairing =
    R"({"id":"pr1","deviceId":"d2","devicePublicKey":"dpk","commitment":"c","status":"pending",)"
    R"("expiresAt":"2024-01-01T00:10:00.000Z","createdAt":"2024-01-01T00:00:00.000Z"})";
constexpr const char* kKeyBundle =
    R"({"state":"enabled","keyVersion":1,"recoveryWrap":"rw","ownerProofHash":"oph",)"
    R"("dropPublicKey":"dpk","dropPrivateWrap":"dpw"})";
// The grant here carries keyVersion 1, which the client must keep when it decodes. The
// putDeviceKeys row relies on that, since its request leaves the version out while the answer
// still has it.
constexpr const char* kDeviceKeys =
    R"({"deviceId":"d1","publicKey":"pk","grant":{"approverPublicKey":"apk","wrap":"w","keyVersion":1}})";

// Lists arrive wrapped in an object, but the operations return the bare elements. A row therefore
// pairs items(x) as the answer with list(x) as the decoded text. An empty element gives
// {"items":[]}, whose decoded form is "[]".
std::string items(const std::string& element) { return R"({"items":[)" + element + "]}"; }
std::string list(const std::string& element) { return "[" + element + "]"; }

// Proof bytes whose standard base64 text is "+/8=": the header must carry "-_8".
const Bytes kProof{0xfb, 0xff};

// An encrypted name is sent as the two fields "encryptedName" and "nameHmac" in place of "name";
// the rows that use it check that no plain name goes along.
const NodeName kEncrypted = NodeName::encrypted(EncryptedName{"en", "hm"});

// Rows fill these members by position, so inserting or moving one shifts the values of every row.
// Members left off at the end take the defaults below, which is why short rows can stop after the
// path.
struct EndpointCase {
  std::string label;
  std::function<std::string(const APIClient&)> call;  // the decoded answer, written again
  std::string method;
  std::string path;  // as the server received it, escapes kept
  // Compared as a list, so order counts. Values are in unescaped form: the search text "a b&c=d"
  // must arrive as one item "q", which shows that the client escaped the space, "&" and "=" in the
  // URL.
  std::vector<std::pair<std::string, std::string>> query = {};
  std::optional<std::string> body = std::nullopt;     // none: no body and no Content-Type
  std::string answer = "";                            // what the server answers (200, or 204 if "")
  // Must be given as "" when the server sends a body but the operation returns nothing, as for
  // deleteShare and putRecoveryWrap. Left out, the test would expect that body back.
  std::optional<std::string> decoded = std::nullopt;  // the written answer; defaults to `answer`
  // Expected X-Key-Proof header. None means the header must be absent, so a proof sent with the
  // wrong operation is caught too.
  std::optional<std::string> proof = std::nullopt;
};

// Runs an operation that returns nothing; the written answer is empty.
template <typename Call>
std::function<std::string(const APIClient&)> nothing(Call call) {
  // The callable is captured by value because the row is stored and run long after this function
  // has returned.
  return [call](const APIClient& client) {
    call(client);
    return std::string();
  };
}

// Runs an operation and writes its answer with the API's JSON set-up.
template <typename Call>
std::function<std::string(const APIClient&)> answer(Call call) {
  // Encoding again makes one string comparison cover the whole decoded value, whatever its type.
  // An operation that returns an empty optional gives "null", as the two rows with a "null" answer
  // expect.
  return [call](const APIClient& client) { return APICoding::encode(call(client)); };
}

// Builds one row for each call shape to be checked, including optional arguments both present and
// absent. A new operation needs a row here to be covered by the test below. Rows made with
// nothing() mostly leave the answer empty and so get a 204; deleteShare and putRecoveryWrap
// receive a body on purpose, to show that it is ignored, even when it is not JSON.
std::vector<EndpointCase> endpointCases() {
  // A std::string rather than the literal, so that rows can join text to it. The fetchNode row
  // cuts off the closing brace with substr and appends "path" before a new brace, giving a node
  // with one more field.
  const std::string node = kNode;
  // Parsed without a fraction but expected in the createShare body as "2024-02-01T00:00:00.000Z":
  // the encoder writes the milliseconds even when they are zero. The rows capture the date by
  // value.
  const Date february = *APICoding::parseDate("2024-02-01T00:00:00Z");
  // Absent arguments take different forms, which the rows fix. The root is "parentId=root" in a
  // query but null in a body. renameNode with nothing still sends "{}", while restoreNode without
  // a name sends no body. updateShare writes a null expiry, since that removes it, while
  // createShare leaves the field out. In trashNode the identifier "a/../keys/x" must become the
  // single segment "a%2F..%2Fkeys%2Fx"; with raw slashes it could lead to another endpoint.
  return {
      {"listChildren at the root",
       answer([](auto& c) { return c.listChildren(std::nullopt); }),
       "GET",
       "nodes",
       {{"parentId", "root"}},
       std::nullopt,
       items(node),
       list(node)},
      {"listChildren sorted",
       answer([](auto& c) {
         // The enum values are sent as their own names, and "sort" comes before "order". The next
         // row gives an order alone, which must not bring a "sort" item with it.
         return c.listChildren("p1", DriveSortField::updatedAt, DriveSortOrder::desc);
       }),
       "GET",
       "nodes",
       {{"parentId", "p1"}, {"sort", "updatedAt"}, {"order", "desc"}},
       std::nullopt,
       items(node),
       list(node)},
      {"listChildren order only",
       answer(
           [](auto& c) { return c.listChildren(std::nullopt, std::nullopt, DriveSortOrder::asc); }),
       "GET",
       "nodes",
       {{"parentId", "root"}, {"order", "asc"}},
       std::nullopt,
       items(""),
       "[]"},
      {"fetchNode",
       answer([](auto& c) { return c.fetchNode("n1"); }),
       "GET",
       "nodes/n1",
       {},
       std::nullopt,
       node.substr(0, node.size() - 1) + R"(,"path":[{"id":"p1","name":"Home"}]})"},
      {"createPlainFolder",
       answer([](auto& c) { return c.createPlainFolder(std::nullopt, "Docs"); }),
       "POST",
       "nodes/folders",
       {},
       R"({"parentId":null,"name":"Docs"})",
       node},
      {"createFolder encrypted",
       answer([](auto& c) { return c.createFolder("p1", kEncrypted); }),
       "POST",
       "nodes/folders",
       {},
       R"({"parentId":"p1","encryptedName":"en","nameHmac":"hm"})",
       node},
      {"renameNode with a name",
       answer([](auto& c) { return c.renameNode("n1", "New", std::nullopt); }),
       "PATCH",
       "nodes/n1",
       {},
       R"({"name":"New"})",
       node},
      {"renameNode with nothing",
       answer([](auto& c) { return c.renameNode("n1", std::nullopt, std::nullopt); }),
       "PATCH",
       "nodes/n1",
       {},
       "{}",
       node},
      {"moveNode to the root",
       answer([](auto& c) { return c.moveNode("n1", std::nullopt, ParentReference::root()); }),
       "PATCH",
       "nodes/n1",
       {},
       R"({"parentId":null})",
       node},
      {"moveNode with a name",
       answer([](auto& c) { return c.moveNode("n1", kEncrypted, ParentReference::folder("p2")); }),
       "PATCH",
       "nodes/n1",
       {},
       R"({"encryptedName":"en","nameHmac":"hm","parentId":"p2"})",
       node},
      {"trashNode escapes the identifier", nothing([](auto& c) { c.trashNode("a/../keys/x"); }),
       "POST", "nodes/a%2F..%2Fkeys%2Fx/trash"},
      {"restoreNode without a name",
       answer([](auto& c) { return c.restoreNode("n1", std::nullopt); }),
       "POST",
       "nodes/n1/restore",
       {},
       std::nullopt,
       node},
      {"restoreNode with a name",
       answer([](auto& c) { return c.restoreNode("n1", kEncrypted); }),
       "POST",
       "nodes/n1/restore",
       {},
       R"({"encryptedName":"en","nameHmac":"hm"})",
       node},
      {"fetchDownloadURL attachment",
       answer([](auto& c) { return c.fetchDownloadURL("n1", DownloadDisposition::attachment); }),
       "GET",
       "nodes/n1/download",
       {{"disposition", "attachment"}},
       std::nullopt,
       kDownload},
      {"fetchDownloadURL inline",
       answer([](auto& c) { return c.fetchDownloadURL("n1", DownloadDisposition::inline_); }),
       "GET",
       "nodes/n1/download",
       {{"disposition", "inline"}},
       std::nullopt,
       kDownload},
      {"fetchDownloadURLs",
       answer([](auto& c) {
         // Two identifiers are requested but one download comes back. The client returns what
         // arrived and does not treat the shorter list as an error.
         return c.fetchDownloadURLs({"n1", "n2"});
       }),
       "POST",
       "downloads/urls",
       {},
       R"({"ids":["n1","n2"]})",
       items(kDownload),
       list(kDownload)},
      {"listTrash",
       answer([](auto& c) { return c.listTrash(); }),
       "GET",
       "trash",
       {},
       std::nullopt,
       items(node),
       list(node)},
      {"deleteTrashedNode", nothing([](auto& c) { c.deleteTrashedNode("n1"); }), "DELETE",
       "trash/n1"},
      {"emptyTrash", nothing([](auto& c) { c.emptyTrash(); }), "DELETE", "trash"},
      {"createUpload",
       answer([](auto& c) {
         // The four absent optionals are left out of the body rather than written as null, so only
         // parent, name and size remain.
         return c.createUpload(CreateUploadPayload("p1", "a.txt", 5, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt));
       }),
       "POST",
       "uploads",
       {},
       R"({"parentId":"p1","name":"a.txt","size":5})",
       R"({"uploadId":"u1","mode":"single","partSize":5,"partCount":1,"parts":[{"partNumber":1,)"
       R"("url":"https://s.example/p1"}],"expiresAt":"2024-01-01T01:00:00.000Z"})"},
      {"fetchUploadPartURLs",
       answer([](auto& c) {
         // Parts 2 and 3 are requested and only part 2 is answered; as with the download
         // addresses, the client hands on the shorter list.
         return c.fetchUploadPartURLs("u1", {2, 3});
       }),
       "POST",
       "uploads/u1/parts",
       {},
       R"({"partNumbers":[2,3]})",
       R"({"parts":[{"partNumber":2,"url":"https://s.example/p2"}],"expiresAt":"2024-01-01T01:00:00.000Z"})"},
      {"completeUpload",
       answer([](auto& c) {
         return c.completeUpload("u1",
                                 CompleteUploadPayload{std::vector{CompletedPart{1, "e1"}}, "ab"});
       }),
       "POST",
       "uploads/u1/complete",
       {},
       R"({"parts":[{"partNumber":1,"etag":"e1"}],"sha256":"ab"})",
       R"({"node":)" + node + R"(,"conflict":false})"},
      {"abortUpload", nothing([](auto& c) { c.abortUpload("u1"); }), "DELETE", "uploads/u1"},
      {"fetchSyncChanges from 0",
       answer([](auto& c) { return c.fetchSyncChanges(0); }),
       "GET",
       "sync/changes",
       {{"cursor", "0"}},
       std::nullopt,
       R"({"items":[)" + node + R"(],"cursor":42,"hasMore":true})"},
      {"fetchSyncChanges with a limit",
       answer([](auto& c) { return c.fetchSyncChanges(-7, 500); }),
       "GET",
       "sync/changes",
       {{"cursor", "-7"}, {"limit", "500"}},
       std::nullopt,
       R"({"items":[],"cursor":42,"hasMore":false})"},
      {"searchNodes",
       answer([](auto& c) { return c.searchNodes("a b&c=d"); }),
       "GET",
       "search",
       {{"q", "a b&c=d"}},
       std::nullopt,
       items(node),
       list(node)},
      {"searchNodes with a limit",
       answer([](auto& c) { return c.searchNodes("x", 5); }),
       "GET",
       "search",
       {{"q", "x"}, {"limit", "5"}},
       std::nullopt,
       items(""),
       "[]"},
      {"listRecent",
       answer([](auto& c) { return c.listRecent(); }),
       "GET",
       "recent",
       {},
       std::nullopt,
       items(node),
       list(node)},
      {"listRecent with a limit",
       answer([](auto& c) { return c.listRecent(20); }),
       "GET",
       "recent",
       {{"limit", "20"}},
       std::nullopt,
       items(""),
       "[]"},
      {"fetchStorageUsage",
       answer([](auto& c) { return c.fetchStorageUsage(); }),
       "GET",
       "me/storage",
       {},
       std::nullopt,
       R"({"used":10,"limit":100,"overLimit":false})"},
      {"fetchBilling",
       answer([](auto& c) { return c.fetchBilling(); }),
       "GET",
       "billing/me",
       {},
       std::nullopt,
       R"({"enabled":true,"tier":1,"status":"active","cancelAtPeriodEnd":false,"hasCustomer":true,)"
       R"("used":10,"limit":100,"overLimit":false})"},
      {"listDevices",
       answer([](auto& c) { return c.listDevices(); }),
       "GET",
       "devices",
       {},
       std::nullopt,
       items(
           R"({"id":"d1","name":"Laptop","platform":"macos","lastSeenAt":"2024-01-01T00:00:00.000Z",)"
           R"("createdAt":"2024-01-01T00:00:00.000Z","current":true,"hasKeys":false})"),
       list(
           R"({"id":"d1","name":"Laptop","platform":"macos","lastSeenAt":"2024-01-01T00:00:00.000Z",)"
           R"("createdAt":"2024-01-01T00:00:00.000Z","current":true,"hasKeys":false})")},
      {"removeDevice", nothing([](auto& c) { c.removeDevice("d1"); }), "DELETE", "devices/d1"},

      {"listShares",
       answer([](auto& c) { return c.listShares(); }),
       "GET",
       "shares",
       {},
       std::nullopt,
       items(kShare),
       list(kShare)},
      {"createShare",
       answer([](auto& c) { return c.createShare("n1", std::nullopt); }),
       "POST",
       "shares",
       {},
       R"({"nodeId":"n1"})",
       kShare},
      {"createShare with an expiry",
       answer([february](auto& c) { return c.createShare("n1", february); }),
       "POST",
       "shares",
       {},
       R"({"nodeId":"n1","expiresAt":"2024-02-01T00:00:00.000Z"})",
       kShare},
      {"createUploadShare",
       answer([](auto& c) { return c.createUploadShare("u1", std::nullopt); }),
       "POST",
       "shares",
       {},
       R"({"uploadId":"u1"})",
       kShare},
      {"fetchShareForNode",
       answer([](auto& c) { return c.fetchShareForNode("n1"); }),
       "GET",
       "shares/by-node/n1",
       {},
       std::nullopt,
       kShare},
      {"fetchShareForNode null",
       answer([](auto& c) { return c.fetchShareForNode("n1"); }),
       "GET",
       "shares/by-node/n1",
       {},
       std::nullopt,
       "null"},
      {"sealShare",
       answer([](auto& c) {
         // The two absent values are treated differently: the version is written as
         // "versionId":null, while the last one does not appear at all. Swapping these forms would
         // change the body and fail the row. The wrapped owner keys come first, as two separate
         // fields.
         return c.sealShare("s1", SealSharePayload{ShareOwnerKeys::wrapped("ow", "kw"), 2, "pl",
                                                   std::nullopt, "ah", false, std::nullopt});
       }),
       "PUT",
       "shares/s1/seal",
       {},
       R"({"ownerWrap":"ow","keyWrap":"kw","generation":2,"payload":"pl","versionId":null,)"
       R"("accessHash":"ah","passwordProtected":false})",
       kShare},
      {"putSharePayload",
       nothing([](auto& c) { c.putSharePayload("s1", 2, "pl", std::nullopt); }),
       "PUT",
       "shares/s1/payload",
       {},
       R"({"generation":2,"payload":"pl","versionId":null})"},
      {"putShareItems",
       answer([](auto& c) { return c.putShareItems("s1", 2, {}); }),
       "PUT",
       "shares/s1/items",
       {},
       R"({"generation":2,"items":[]})",
       R"({"rejected":["n9"]})"},
      {"fetchPendingShares",
       answer([](auto& c) { return c.fetchPendingShares(); }),
       "GET",
       "shares/pending",
       {},
       std::nullopt,
       R"({"shares":[]})"},
      {"updateShare removing the expiry",
       answer([](auto& c) { return c.updateShare("s1", std::nullopt); }),
       "PATCH",
       "shares/s1",
       {},
       R"({"expiresAt":null})",
       kShare},
      {"deleteShare",
       nothing([](auto& c) { c.deleteShare("s1"); }),
       "DELETE",
       "shares/s1",
       {},
       std::nullopt,
       R"({"whatever":true})",
       ""},
      {"emailShare",
       answer([](auto& c) {
         // The absent last value is left out of the body, not written as null.
         return c.emailShare("s1", ShareEmailPayload{{"a@example.com"}, "L", "N", std::nullopt});
       }),
       "POST",
       "shares/s1/email",
       {},
       R"({"recipients":["a@example.com"],"link":"L","name":"N"})",
       R"({"sent":1,"remainingToday":9})"},

      {"fetchKeyBundle",
       answer([](auto& c) { return c.fetchKeyBundle(); }),
       "GET",
       "keys/bundle",
       {},
       std::nullopt,
       kKeyBundle},
      {"fetchKeyBundle null",
       answer([](auto& c) { return c.fetchKeyBundle(); }),
       "GET",
       "keys/bundle",
       {},
       std::nullopt,
       "null"},
      {"setUpKeys",
       answer([](auto& c) {
         // The grant has no key version, so its nested object ends after "wrap". The arguments are
         // positional strings, and each has a distinct text so that two swapped fields would show
         // in the body.
         return c.setUpKeys(KeySetupPayload{
             "rw", "oph", "dk", DeviceGrantPayload{"apk", "w", std::nullopt}, "dpk", "dpw"});
       }),
       "POST",
       "keys/setup",
       {},
       R"({"recoveryWrap":"rw","ownerProofHash":"oph","devicePublicKey":"dk","deviceGrant":)"
       R"({"approverPublicKey":"apk","wrap":"w"},"dropPublicKey":"dpk","dropPrivateWrap":"dpw"})",
       kKeyBundle},
      {"fetchDeviceKeys",
       answer([](auto& c) { return c.fetchDeviceKeys(); }),
       "GET",
       "keys/device",
       {},
       std::nullopt,
       kDeviceKeys},
      {"putDeviceKeys drops the key version",
       answer([](auto& c) {
         // A version of 7 goes in, yet the body has no "keyVersion". The 1 in the decoded answer
         // therefore comes from the server. The proof travels in its header and must not appear in
         // the body either.
         return c.putDeviceKeys("pk", DeviceGrantPayload{"apk", "w", 7}, kProof);
       }),
       "PUT",
       "keys/device",
       {},
       R"({"publicKey":"pk","grant":{"approverPublicKey":"apk","wrap":"w"}})",
       kDeviceKeys,
       std::nullopt,
       "-_8"},
      {"putRecoveryWrap",
       nothing([](auto& c) { c.putRecoveryWrap("rw", kProof); }),
       "PUT",
       "keys/recovery",
       {},
       R"({"recoveryWrap":"rw"})",
       "ignored",
       "",
       "-_8"},
      {"disableKeys",
       answer([](auto& c) { return c.disableKeys(kProof); }),
       "POST",
       "keys/disable",
       {},
       std::nullopt,
       R"({"state":"disabling"})",
       std::nullopt,
       "-_8"},
      {"requestKeyResetCode",
       answer([](auto& c) { return c.requestKeyResetCode(); }),
       "POST",
       "keys/reset/code",
       {},
       std::nullopt,
       R"({"expiresAt":"2024-01-01T00:15:00.000Z"})"},
      {"resetKeys",
       nothing([](auto& c) { c.resetKeys("123456"); }),
       "POST",
       "keys/reset",
       {},
       R"({"emailCode":"123456"})"},
      {"createPairing",
       answer([](auto& c) { return c.createPairing("dpk", "c"); }),
       "POST",
       "keys/pairing",
       {},
       R"({"commitment":"c","devicePublicKey":"dpk"})",
       R"({"id":"pr1","expiresAt":"2024-01-01T00:10:00.000Z"})"},
      {"listOpenPairings",
       answer([](auto& c) { return c.listOpenPairings(); }),
       "GET",
       "keys/pairing",
       {{"status", "open"}},
       std::nullopt,
       items(kPairing),
       list(kPairing)},
      {"fetchPairing",
       answer([](auto& c) { return c.fetchPairing("pr1"); }),
       "GET",
       "keys/pairing/pr1",
       {},
       std::nullopt,
       kPairing},
      {"respondToPairing",
       answer([](auto& c) { return c.respondToPairing("pr1", "apk"); }),
       "POST",
       "keys/pairing/pr1/respond",
       {},
       R"({"approverPublicKey":"apk"})",
       kPairing},
      {"revealPairing",
       answer([](auto& c) { return c.revealPairing("pr1", "nn"); }),
       "POST",
       "keys/pairing/pr1/reveal",
       {},
       R"({"nonce":"nn"})",
       kPairing},
      {"approvePairing",
       answer([](auto& c) { return c.approvePairing("pr1", "w", kProof); }),
       "POST",
       "keys/pairing/pr1/approve",
       {},
       R"({"wrap":"w"})",
       kPairing,
       std::nullopt,
       "-_8"},
      {"denyPairing",
       answer([](auto& c) { return c.denyPairing("pr1"); }),
       "POST",
       "keys/pairing/pr1/deny",
       {},
       std::nullopt,
       kPairing},
  };
}

using EndpointsTest = APIClientFixture;

// Runs each row as one exchange: script the answer, make the call, compare the result, then
// compare the one request the server logged. The client and server are shared by all rows, so a
// row must not leave tokens or state behind that would change a later one.
TEST_F(EndpointsTest, EveryOperationSendsItsExactRequestAndDecodesTheAnswer) {
  for (const EndpointCase& test : endpointCases()) {
    SCOPED_TRACE(test.label);
    // The log is shared by the rows; without clearing it, the count of one request below would
    // fail from the second row on.
    server_.clearLog();
    // An empty text is not valid JSON, so such rows answer 204 (No Content) instead of a 200 with
    // nothing in it.
    int status = test.answer.empty() ? 204 : 200;
    // The answer is registered under the expected method and the escaped path, so the path in a
    // row must be spelled as it travels, for example with "%2F".
    server_.script(test.method, test.path,
                   {FakeResponse{status, test.answer, {{"Content-Type", "application/json"}}}});
    std::string decoded;
    try {
      decoded = test.call(client_);
    } catch (const std::exception& error) {
      // Records the failure and moves on, so one broken endpoint does not hide the results of the
      // others. The ASSERT on the log size below is stricter and ends the whole test.
      ADD_FAILURE() << "failed: " << error.what();
      continue;
    }
    EXPECT_EQ(decoded, test.decoded.value_or(test.answer));
    std::vector<RecordedRequest> log = server_.requests();
    // Exactly one request also rules out a token refresh or a repeated call, and makes reading
    // log[0] valid.
    ASSERT_EQ(log.size(), 1u);
    const RecordedRequest& sent = log[0];
    EXPECT_EQ(sent.method, test.method);
    EXPECT_EQ(sent.path, test.path);
    EXPECT_EQ(sent.query, test.query);
    EXPECT_EQ(sent.body, test.body.value_or(""));
    // An absent body and an empty one look the same in the comparison above. The presence of
    // Content-Type tells them apart: it must be there exactly when the row has a body.
    EXPECT_EQ(sent.headers.value("Content-Type").has_value(), test.body.has_value());
    if (test.body) {
      EXPECT_EQ(sent.headers.value("Content-Type"), "application/json");
    }
    EXPECT_EQ(sent.headers.value("Authorization"), "Bearer access-1");
    EXPECT_EQ(sent.headers.value("Accept"), "application/json");
    // Both sides are optional, so a missing header matches a row without a proof. For kProof, the
    // bits of FB FF split into 62, 63 and 60, which the URL-safe alphabet writes as "-", "_" and
    // "8", with no padding.
    EXPECT_EQ(sent.headers.value("X-Key-Proof"), test.proof);
  }
}

// For these two lookups a 404 means that nothing exists, the same result as a 200 with "null" in
// the table above. Other errors must still reach the caller, or a server failure would look like
// an account without keys or a node without a share.
TEST_F(EndpointsTest, A404OnTheBundleOrTheShareOfANodeIsNoneAndOtherStatusesFail) {
  server_.script("GET", "keys/bundle", {FakeResponse::error(404, "none")});
  EXPECT_EQ(client_.fetchKeyBundle(), std::nullopt);
  server_.script("GET", "shares/by-node/n1", {FakeResponse::error(404, "none")});
  EXPECT_EQ(client_.fetchShareForNode("n1"), std::nullopt);

  server_.script("GET", "keys/bundle", {FakeResponse::error(500, "broken")});
  auto error = thrownBy<APIError>([&] { client_.fetchKeyBundle(); });
  // The answer was scripted without an error code, so the code stays empty. The 403 below has one
  // and must keep it together with the status and message.
  EXPECT_EQ(error, APIError(500, "broken", std::nullopt, std::nullopt));
  server_.script("GET", "shares/by-node/n1", {FakeResponse::error(403, "forbidden", "FORBIDDEN")});
  error = thrownBy<APIError>([&] { client_.fetchShareForNode("n1"); });
  EXPECT_EQ(error, APIError(403, "forbidden", DriveErrorCode("FORBIDDEN"), std::nullopt));
}

TEST_F(EndpointsTest, AListAnswerWithoutItemsIsInvalidResponseNamingThePath) {
  // The answer is a 200 with valid JSON, but its list is under "nodes". Returning an empty list
  // here would make a malformed answer look like an empty trash.
  server_.script("GET", "trash", {FakeResponse::json(200, {{"nodes", nlohmann::json::array()}})});
  auto error = thrownBy<APIClientError>([&] { client_.listTrash(); });
  // Stops here if nothing was thrown, since the lines below dereference the error.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), APIClientError::Kind::invalidResponse);
  // Only the start of the text is fixed, so the wording of the decoding detail may change without
  // breaking the test.
  EXPECT_TRUE(error->text().starts_with("trash: ")) << error->text();
}

TEST_F(EndpointsTest, ABodyThatCannotBeWrittenSendsNothing) {
  // The byte FF never occurs in valid UTF-8, so no JSON string can hold this text.
  const std::string bad = "bad \xFF name";
  // The calls cover plain names in three operations, a share payload and a reset code, so the
  // check does not depend on one kind of body. They capture by reference and must run inside this
  // test.
  std::vector<std::function<void()>> calls = {
      [&] { client_.restoreNode("n1", NodeName::plain(bad)); },
      [&] { client_.createPlainFolder(std::nullopt, bad); },
      [&] { client_.renameNode("n1", bad, std::nullopt); },
      [&] { client_.putSharePayload("s1", 1, bad, std::nullopt); },
      [&] { client_.resetKeys(bad); },
  };
  for (const auto& call : calls) EXPECT_THROW(call(), std::invalid_argument);
  // Checked after all the calls: the body has to be encoded before anything is sent, so a failure
  // leaves no trace on the server.
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(EndpointsTest, EventStreamRequestCarriesTheTokenAndTheStreamSettings) {
  // This builds the request without sending it, which the zero request count below confirms. The
  // caller has to open the stream itself.
  HTTPRequest request = client_.eventStreamRequest();
  EXPECT_EQ(request.url.absoluteString(), server_.baseURL().absoluteString() + "/sync/events");
  EXPECT_EQ(request.method, "GET");
  // Reads all values of the header, not just one, to show that the stream type replaces the usual
  // "application/json" instead of being added beside it.
  EXPECT_EQ(request.headers.values("Accept"), (std::vector<std::string_view>{"text/event-stream"}));
  EXPECT_EQ(request.headers.value("Authorization"), "Bearer access-1");
  // An event stream can be silent for a long time between events, so a short idle limit would cut
  // off a healthy connection.
  EXPECT_EQ(request.idleTimeout, std::chrono::hours(24));
  EXPECT_FALSE(request.body);
  EXPECT_EQ(server_.requestCount(), 0u);

  // Without tokens the call must fail before giving out a request. Unlike the diagnostics upload,
  // the event stream has no anonymous form.
  store_->clear();
  EXPECT_EQ(thrownBy<APIClientError>([&] { client_.eventStreamRequest(); }),
            APIClientError::notSignedIn());
}

}  // namespace
}  // namespace varnel::testing
