// The bodies with a form of their own: a name or the owner keys flattened into the surrounding
// object, a node and its path in one object, and members written as null. Checked byte for byte
// against the wire key orders.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/models/api_error.h"
#include "Varnel/models/completed_part.h"
#include "Varnel/models/create_upload_payload.h"
#include "Varnel/models/device_keys.h"
#include "Varnel/models/drive_node_with_path.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/models/seal_share_payload.h"
#include "coding_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// The size is fixed at 5 and the eight members after it stay absent. In order they are mimeType,
// nodeId, baseVersionId, onConflict, enc, altNames, conflictName and replacesUploadId.
CreateUploadPayload uploadPayload(std::optional<std::string> parentId,
                                  std::optional<NodeName> name) {
  return CreateUploadPayload(std::move(parentId), std::move(name), 5, std::nullopt, std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt);
}

// A plain name becomes the key name, an encrypted one the pair encryptedName and nameHmac, both
// placed between parentId and size; a missing name leaves no key. A missing parent is written as
// null instead, while the other absent members are dropped. In the last case only the upload's own
// name is flattened: altNames and conflictName stay nested.
TEST(CustomWriters, UploadPayloadFlattensItsNameAndWritesParentAsNull) {
  EncryptedName sealed{"RW5j", "ab12"};
  struct Case {
    CreateUploadPayload payload;
    const char* written;
  } cases[] = {
      {uploadPayload(std::nullopt, NodeName::plain("a.txt")),
       R"({"parentId":null,"name":"a.txt","size":5})"},
      {uploadPayload("p1", NodeName::encrypted(sealed)),
       R"({"parentId":"p1","encryptedName":"RW5j","nameHmac":"ab12","size":5})"},
      {uploadPayload(std::nullopt, std::nullopt), R"({"parentId":null,"size":5})"},
      {CreateUploadPayload("p1", NodeName::encrypted(sealed), 7, "text/plain", "n1", "v1",
                           UploadConflictStrategy::replace, FileEncryption{1, "K", 1},
                           std::vector<EncryptedName>{{"QQ", "01"}, {"Qg", "02"}},
                           EncryptedName{"Qw", "03"}, "u0"),
       R"({"parentId":"p1","encryptedName":"RW5j","nameHmac":"ab12","size":7,)"
       R"("mimeType":"text/plain","nodeId":"n1","baseVersionId":"v1","onConflict":"replace",)"
       R"("enc":{"v":1,"wrappedKey":"K","keyVersion":1},)"
       R"("altNames":[{"encryptedName":"QQ","nameHmac":"01"},{"encryptedName":"Qg","nameHmac":"02"}],)"
       R"("conflictName":{"encryptedName":"Qw","nameHmac":"03"},"replacesUploadId":"u0"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(APICoding::encode(c.payload), c.written);
}

TEST(CustomWriters, ShortUploadPayloadIsAPlainNamedUpload) {
  CreateUploadPayload shortForm("p1", "a.txt", 9, "text/plain", "n1", "v1",
                                UploadConflictStrategy::rename);
  CreateUploadPayload full("p1", NodeName::plain("a.txt"), 9, "text/plain", "n1", "v1",
                           UploadConflictStrategy::rename, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt);
  // Equality holds only if the short constructor wraps its string as a plain name and leaves the
  // last four members empty.
  EXPECT_EQ(shortForm, full);
  EXPECT_EQ(APICoding::encode(shortForm),
            R"({"parentId":"p1","name":"a.txt","size":9,"mimeType":"text/plain","nodeId":"n1",)"
            R"("baseVersionId":"v1","onConflict":"rename"})");
}

// Wrapped owner keys give ownerWrap and keyWrap, plain ones ownerSecret and ownerShareKey, in
// front of generation. A missing versionId is written as null, but missing items lose their key.
// An empty list is not a missing one: the third case must still write "items":[].
TEST(CustomWriters, SealPayloadFlattensOwnerKeysAndWritesVersionAsNull) {
  struct Case {
    SealSharePayload payload;
    const char* written;
  } cases[] = {
      {{ShareOwnerKeys::wrapped("OW", "KW"), 3, "PL", "v1", "ah", true, std::nullopt},
       R"({"ownerWrap":"OW","keyWrap":"KW","generation":3,"payload":"PL","versionId":"v1",)"
       R"("accessHash":"ah","passwordProtected":true})"},
      {{ShareOwnerKeys::plain("OS", "SK"), 3, "PL", "v1", "ah", false, std::nullopt},
       R"({"ownerSecret":"OS","ownerShareKey":"SK","generation":3,"payload":"PL","versionId":"v1",)"
       R"("accessHash":"ah","passwordProtected":false})"},
      {{ShareOwnerKeys::plain("OS", "SK"), 0, "PL", std::nullopt, "ah", false,
        std::vector<ShareItemSeal>{}},
       R"({"ownerSecret":"OS","ownerShareKey":"SK","generation":0,"payload":"PL","versionId":null,)"
       R"("accessHash":"ah","passwordProtected":false,"items":[]})"},
      {{ShareOwnerKeys::wrapped("OW", "KW"), 1, "PL", std::nullopt, "ah", false,
        std::vector<ShareItemSeal>{{"n1", std::nullopt, "S1"}, {"n2", "v2", "S2"}}},
       R"({"ownerWrap":"OW","keyWrap":"KW","generation":1,"payload":"PL","versionId":null,)"
       R"("accessHash":"ah","passwordProtected":false,"items":[)"
       R"({"nodeId":"n1","versionId":null,"sealed":"S1"},{"nodeId":"n2","versionId":"v2","sealed":"S2"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(APICoding::encode(c.payload), c.written);
}

TEST(CustomWriters, ItemSealWritesNullVersionAndReadsItBackAsNone) {
  ShareItemSeal folder{"n1", std::nullopt, "S"};
  std::string written = APICoding::encode(folder);
  EXPECT_EQ(written, R"({"nodeId":"n1","versionId":null,"sealed":"S"})");
  EXPECT_EQ(APICoding::decode<ShareItemSeal>(written), folder);
  // Reading is looser than writing: versionId may be absent instead of null, and the keys may come
  // in another order.
  EXPECT_EQ(APICoding::decode<ShareItemSeal>(R"({"sealed":"S","nodeId":"n1"})"), folder);
}

TEST(CustomWriters, NodeWithPathIsOneObject) {
  // Kept without braces so that the same members can be joined with a path below, or closed as a
  // node alone.
  const std::string node =
      R"("id":"n1","parentId":"p1","type":"file","name":"a.txt","size":3,"seq":9,)"
      R"("createdAt":"2024-02-29T23:59:59.120Z","updatedAt":"2024-03-01T00:00:00.000Z",)"
      R"("deleted":false,"encrypted":false)";
  const std::string body = "{" + node + R"(,"path":[{"id":"p1","name":"Docs"},{"id":"r"}]})";
  DriveNodeWithPath withPath = APICoding::decode<DriveNodeWithPath>(body);
  EXPECT_EQ(withPath.node.id, "n1");
  EXPECT_EQ(withPath.node.name, "a.txt");
  // Stops the test here on a wrong size, because path[1] below would otherwise read past the end.
  ASSERT_EQ(withPath.path.size(), 2u);
  EXPECT_EQ(withPath.path[1].id, "r");
  // The text can only come back unchanged because its dates already carry three fraction digits,
  // the form the writer produces. The second path entry has no name and must not gain one.
  EXPECT_EQ(APICoding::encode(withPath), body);
  EXPECT_EQ(APICoding::encode(withPath.node), "{" + node + "}");

  DriveNodeWithPath root = APICoding::decode<DriveNodeWithPath>("{" + node + R"(,"path":[]})");
  EXPECT_TRUE(root.path.empty());
}

TEST(CustomWriters, OptionalMembersAreLeftOut) {
  // The status 500 and the 3 s belong to the error object but not to its body, so only the message
  // is written, even when it is empty.
  EXPECT_EQ(APICoding::encode(APIError(500, "", std::nullopt, 3s)), R"({"message":""})");
  EXPECT_EQ(APICoding::encode(DeviceGrantPayload{"APK", "W", std::nullopt}),
            R"({"approverPublicKey":"APK","wrap":"W"})");
  EXPECT_EQ(APICoding::encode(CompleteUploadPayload{}), "{}");
  // The quotation marks are part of the etag value, so they must survive as escaped characters in
  // the JSON.
  EXPECT_EQ(APICoding::encode(CompleteUploadPayload{
                std::vector<CompletedPart>{{1, "\"e1\""}, {2, "\"e2\""}}, std::nullopt}),
            R"({"parts":[{"partNumber":1,"etag":"\"e1\""},{"partNumber":2,"etag":"\"e2\""}]})");
  // Here the grant stays a nested object under deviceGrant, and its own missing third member is
  // dropped there too.
  EXPECT_EQ(
      APICoding::encode(KeySetupPayload{"R", "O", "DPK", {"APK", "W", std::nullopt}, "D", "DW"}),
      R"({"recoveryWrap":"R","ownerProofHash":"O","devicePublicKey":"DPK",)"
      R"("deviceGrant":{"approverPublicKey":"APK","wrap":"W"},"dropPublicKey":"D",)"
      R"("dropPrivateWrap":"DW"})");
}

}  // namespace
}  // namespace varnel
