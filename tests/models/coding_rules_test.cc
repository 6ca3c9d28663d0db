// The wire rules every model follows, each run against a few representative models: keys and
// order, required members, optional members, defaults, closed enumerations with and without a
// fallback, and open string types.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Varnel/models/api_error.h"
#include "Varnel/models/billing_info.h"
#include "Varnel/models/completed_part.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/models/device.h"
#include "Varnel/models/device_keys.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/drive_node_with_path.h"
#include "Varnel/models/items_response.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/models/pairing_request.h"
#include "Varnel/models/share.h"
#include "Varnel/models/share_pending_response.h"
#include "Varnel/models/storage_usage.h"
#include "Varnel/models/sync_changes_response.h"
#include "Varnel/models/upload_session.h"
#include "coding_test_support.h"

namespace varnel {
namespace {

using testing::RoundTrip;
using testing::roundTrip;
using Kind = DecodingError::Kind;

const std::string kDates =
    R"("createdAt":"2024-02-29T23:59:59.120Z","updatedAt":"2024-03-01T00:00:00.000Z")";
const std::string kSummary = R"("node":{"encrypted":true,"size":12,"trashed":false})";
// Device writes lastSeenAt before createdAt, and writes both before current and hasKeys. One
// fallback case puts current ahead of this fragment in the input and after it in the expected
// text, which shows that input order is not kept.
const std::string kDeviceDates =
    R"("lastSeenAt":"2024-02-29T23:59:59.120Z","createdAt":"2024-01-01T00:00:00.000Z")";
// PairingRequest writes devicePlatform between deviceId and devicePublicKey, in the middle of this
// fragment. It can therefore serve in expected text only when the platform is none; the case with
// platform "tv" writes the four members out by hand.
const std::string kPairingKeys =
    R"("id":"p1","deviceId":"d1","devicePublicKey":"BPK","commitment":"C")";
// Written in the order expiresAt, createdAt, after status. The case that expects createdAt to be
// missing gives expiresAt alone instead of using this fragment.
const std::string kPairingDates =
    R"("expiresAt":"2024-03-01T00:00:00.000Z","createdAt":"2024-02-29T00:00:00.000Z")";
// The BillingInfo members that follow status, leaving enabled, tier and status to each case. The
// zeros and the false must survive the round trip: a value equal to zero is still written, unlike
// an optional member that is none.
const std::string kBillingRest =
    R"("cancelAtPeriodEnd":false,"hasCustomer":true,"used":0,"limit":0,"overLimit":false)";

// A body that reads, and exactly what the model writes for it.
struct Accepted {
  // Label for failure messages only. Several cases share one label, so the input is printed beside
  // it to tell them apart.
  const char* rule;
  // Takes a JSON body and returns the text the model writes after reading it. The model type is
  // fixed by the template argument, which lets one table hold cases for many unrelated models.
  RoundTrip run;
  // The complete body as it would arrive. Members may be out of order, null or unknown here; the
  // differences from the expected text are what a case demonstrates.
  std::string input;
  // Compared as exact text, not as parsed JSON, so member order, the absence of spaces and the
  // date format all count. In the order case, updatedAt 2024-03-01T00:00:00Z must come back as
  // 2024-03-01T00:00:00.000Z.
  std::string written;
};

// Some cases pin down finer points. The member "Id" is skipped as unknown while "id" is read, so
// key matching is case-sensitive, as is enumeration matching: "MacOS" falls back although "macos"
// is known. A fallback loses the received string, since "linux" is written as "unknown".
// StorageUsage shows how an optional differs from a default: overLimit null is left out, but
// overLimit false is written. An empty string is a valid open status and is kept.
TEST(CodingRules, BodiesThatReadAreWrittenBackByTheRules) {
  const Accepted cases[] = {
      // Keys in any order, unknown members ignored, members written in declaration order.
      {"order", roundTrip<DriveNode>,
       R"({"updatedAt":"2024-03-01T00:00:00Z","extra":{"deep":[1,2]},"type":"folder",)"
       R"("createdAt":"2024-02-29T23:59:59.120Z","id":"n1","Id":"other"})",
       R"({"id":"n1","type":"folder","size":0,"seq":0,)" + kDates +
           R"(,"deleted":false,"encrypted":false})"},
      // Optional members: absent and null read as none and are left out.
      {"optional", roundTrip<DriveNode>,
       R"({"id":"n1","parentId":null,"type":"file","name":null,"mimeType":null,"enc":null,)" +
           kDates + R"(,"trashedAt":null,"encryptedName":null})",
       R"({"id":"n1","type":"file","size":0,"seq":0,)" + kDates +
           R"(,"deleted":false,"encrypted":false})"},
      {"optional", roundTrip<StorageUsage>, R"({"used":1,"limit":2,"overLimit":null})",
       R"({"used":1,"limit":2})"},
      {"optional", roundTrip<StorageUsage>, R"({"used":1,"limit":2,"overLimit":false})",
       R"({"used":1,"limit":2,"overLimit":false})"},
      {"optional", roundTrip<KeyBundle>,
       R"({"state":"enabled","keyVersion":1,"recoveryWrap":"R","ownerProofHash":"O",)"
       R"("dropPublicKey":"D","dropPrivateWrap":"W","migration":null})",
       R"({"state":"enabled","keyVersion":1,"recoveryWrap":"R","ownerProofHash":"O",)"
       R"("dropPublicKey":"D","dropPrivateWrap":"W"})"},
      {"optional", roundTrip<DeviceKeys>, R"({"deviceId":"d1"})", R"({"deviceId":"d1"})"},
      {"optional", roundTrip<PairingRequest>,
       R"({)" + kPairingKeys + R"(,"nonce":null,"devicePlatform":null,"status":"pending",)" +
           kPairingDates + "}",
       R"({)" + kPairingKeys + R"(,"status":"pending",)" + kPairingDates + "}"},
      {"optional", roundTrip<BillingInfo>,
       R"({"enabled":true,"tier":null,"status":"active",)" + kBillingRest + "}",
       R"({"enabled":true,"status":"active",)" + kBillingRest + "}"},
      {"optional", roundTrip<UploadSession>,
       R"({"uploadId":"u1","mode":"single","partSize":5,"partCount":1,"parts":[],)"
       R"("expiresAt":"2024-03-01T00:00:00Z"})",
       R"({"uploadId":"u1","mode":"single","partSize":5,"partCount":1,"parts":[],)"
       R"("expiresAt":"2024-03-01T00:00:00.000Z"})"},
      // Defaults: absent and null read as the default, which is always written.
      {"default", roundTrip<DriveNode>,
       R"({"id":"n1","type":"file","size":null,"seq":null,"deleted":null,)" + kDates + "}",
       R"({"id":"n1","type":"file","size":0,"seq":0,)" + kDates +
           R"(,"deleted":false,"encrypted":false})"},
      {"default", roundTrip<Device>,
       R"({"id":"d1","name":"Desk","platform":"macos",)" + kDeviceDates + "}",
       R"({"id":"d1","name":"Desk","platform":"macos",)" + kDeviceDates +
           R"(,"current":false,"hasKeys":false})"},
      {"default", roundTrip<Share>,
       R"({"id":"s1","kind":"file","status":"active",)" + kSummary + "," + kDates + "}",
       R"({"id":"s1","kind":"file","status":"active",)" + kSummary +
           R"(,"passwordProtected":false,"generation":0,"views":0,"downloads":0,"recipients":[],)" +
           kDates + "}"},
      {"default", roundTrip<Share>,
       R"({"id":"s1","kind":"folder","status":"active",)" + kSummary +
           R"(,"passwordProtected":null,"generation":null,"views":null,"downloads":null,)"
           R"("recipients":null,)" +
           kDates + "}",
       R"({"id":"s1","kind":"folder","status":"active",)" + kSummary +
           R"(,"passwordProtected":false,"generation":0,"views":0,"downloads":0,"recipients":[],)" +
           kDates + "}"},
      {"default", roundTrip<APIError>, "{}", R"({"message":""})"},
      {"default", roundTrip<APIError>, R"({"message":null,"code":null})", R"({"message":""})"},
      {"default", roundTrip<APIError>,
       R"({"status":418,"message":"Over quota","code":"QUOTA_EXCEEDED","retryAfter":3})",
       R"({"message":"Over quota","code":"QUOTA_EXCEEDED"})"},
      // Closed enumerations with a fallback: unknown strings read as `unknown`.
      {"fallback", roundTrip<Device>,
       R"({"id":"d1","name":"Desk","platform":"linux","current":true,)" + kDeviceDates + "}",
       R"({"id":"d1","name":"Desk","platform":"unknown",)" + kDeviceDates +
           R"(,"current":true,"hasKeys":false})"},
      {"fallback", roundTrip<Device>,
       R"({"id":"d1","name":"Desk","platform":"MacOS",)" + kDeviceDates + "}",
       R"({"id":"d1","name":"Desk","platform":"unknown",)" + kDeviceDates +
           R"(,"current":false,"hasKeys":false})"},
      {"fallback", roundTrip<PairingRequest>,
       R"({)" + kPairingKeys + R"(,"devicePlatform":"tv","status":"approved",)" + kPairingDates +
           "}",
       R"({"id":"p1","deviceId":"d1","devicePlatform":"unknown","devicePublicKey":"BPK",)"
       R"("commitment":"C","status":"approved",)" +
           kPairingDates + "}"},
      // Open string types: any string, written back unchanged.
      {"open", roundTrip<BillingInfo>,
       R"({"enabled":false,"status":"PAST_DUE",)" + kBillingRest + "}",
       R"({"enabled":false,"status":"PAST_DUE",)" + kBillingRest + "}"},
      {"open", roundTrip<APIError>, R"({"message":"m","code":"SOMETHING_NEW"})",
       R"({"message":"m","code":"SOMETHING_NEW"})"},
      {"open", roundTrip<Share>,
       R"({"id":"s1","kind":"file","status":"archived",)" + kSummary + "," + kDates + "}",
       R"({"id":"s1","kind":"file","status":"archived",)" + kSummary +
           R"(,"passwordProtected":false,"generation":0,"views":0,"downloads":0,"recipients":[],)" +
           kDates + "}"},
      {"open", roundTrip<PairingEvent>, R"({"status":"","id":"p1","when":"now"})",
       R"({"id":"p1","status":""})"},
      // Required lists may be empty.
      {"list", roundTrip<ItemsResponse<DriveNode>>, R"({"items":[]})", R"({"items":[]})"},
      {"list", roundTrip<SharePendingResponse>, R"({"shares":[]})", R"({"shares":[]})"},
      {"list", roundTrip<SyncChangesResponse>, R"({"items":[],"cursor":7,"hasMore":false})",
       R"({"items":[],"cursor":7,"hasMore":false})"},
      {"list", roundTrip<SharePendingResponse>,
       R"({"shares":[{"id":"s1","generation":2,"payloadStale":true,"nodes":[]}]})",
       R"({"shares":[{"id":"s1","generation":2,"payloadStale":true,"nodes":[]}]})"},
  };
  for (const Accepted& c : cases) {
    // The handler sits inside the loop so that a body which unexpectedly fails to read costs only
    // its own case. Around the loop, the first throw would skip the rest of the table.
    try {
      // A non-fatal check, so later cases still run. Every case reports this same source position,
      // which is why the rule and the input are added to the message.
      EXPECT_EQ(c.run(c.input), c.written) << c.rule << ": " << c.input;
    } catch (const std::exception& error) {
      // Turns the exception into an ordinary test failure that keeps the case's input and the
      // decoder's own explanation, then goes on to the next case.
      ADD_FAILURE() << c.rule << ": " << c.input << " failed: " << error.what();
    }
  }
}

// A body that fails, with the kind and the path of the failure.
struct Refused {
  // Same kind of function as in the table above, but here the text it would return is not
  // examined; only the error it raises matters.
  RoundTrip run;
  // The expected kind and path describe the one failure that is reported. Adding a second defect
  // to a body can change which one that is, so keep everything else in it readable.
  std::string input;
  // Absent members give keyNotFound, null gives valueNotFound and a different JSON type gives
  // typeMismatch. dataCorrupted covers values of the right type with unacceptable content, such as
  // the type "symlink", and text that cannot be parsed at all.
  Kind kind;
  // Member names joined by dots, with zero-based indexes in brackets: items[1].type is the type of
  // the second item. It is empty when the body itself is at fault. That includes parse failures
  // inside a member: 1e400 under used exceeds the range of a double and is reported with no path,
  // while message 404 parses and is reported at message.
  const char* path;
};

// The last case uses an ordinary literal because a raw one would keep the backslash sequence as
// four characters. Here it must become the single byte 0xFF, which can never occur in UTF-8. The
// url case relies on the space in its query, and the "generation" case shows that a number inside
// quotes is not converted.
TEST(CodingRules, BodiesThatFailNameTheKindAndThePath) {
  const Refused cases[] = {
      // Required members: absent is keyNotFound, null is valueNotFound, at any depth.
      {roundTrip<DriveNode>, R"({"id":"n1","type":"file","createdAt":"2024-02-29T23:59:59Z"})",
       Kind::keyNotFound, "updatedAt"},
      {roundTrip<DriveNode>, R"({"id":null,"type":"file",)" + kDates + "}", Kind::valueNotFound,
       "id"},
      {roundTrip<SyncChangesResponse>, R"({"items":[],"cursor":7})", Kind::keyNotFound, "hasMore"},
      {roundTrip<SyncChangesResponse>,
       R"({"items":[{"id":"a","type":"file",)" + kDates + R"(},{"id":"b",)" + kDates +
           R"(}],"cursor":7,"hasMore":true})",
       Kind::keyNotFound, "items[1].type"},
      {roundTrip<ItemsResponse<DriveNode>>, "{}", Kind::keyNotFound, "items"},
      {roundTrip<ItemsResponse<DriveNode>>, R"({"items":null})", Kind::valueNotFound, "items"},
      {roundTrip<ItemsResponse<DriveNode>>, R"({"items":[null]})", Kind::valueNotFound, "items[0]"},
      {roundTrip<DriveNodeWithPath>, R"({"id":"n1","type":"file",)" + kDates + "}",
       Kind::keyNotFound, "path"},
      {roundTrip<DriveNodeWithPath>, R"({"id":"n1","path":[],)" + kDates + "}", Kind::keyNotFound,
       "type"},
      {roundTrip<DriveNode>,
       R"({"id":"n1","type":"file","enc":{"v":1,"wrappedKey":"K"},)" + kDates + "}",
       Kind::keyNotFound, "enc.keyVersion"},
      {roundTrip<Share>,
       R"({"id":"s1","kind":"file","status":"active","node":{"encrypted":true,"size":1},)" +
           kDates + "}",
       Kind::keyNotFound, "node.trashed"},
      {roundTrip<Share>, R"({"id":"s1","kind":"file","status":"active",)" + kSummary + "}",
       Kind::keyNotFound, "createdAt"},
      {roundTrip<Share>,
       R"({"id":"s1","kind":"file","status":"active","generation":"1",)" + kSummary + "," + kDates +
           "}",
       Kind::typeMismatch, "generation"},
      {roundTrip<Share>,
       R"({"id":"s1","kind":"file","status":"active","recipients":[{"email":"a@b"}],)" + kSummary +
           "," + kDates + "}",
       Kind::keyNotFound, "recipients[0].sentAt"},
      {roundTrip<KeyBundle>,
       R"({"state":"enabled","keyVersion":1,"recoveryWrap":"R","ownerProofHash":"O",)"
       R"("dropPublicKey":"D","dropPrivateWrap":"W","migration":{"total":3}})",
       Kind::keyNotFound, "migration.done"},
      {roundTrip<PairingRequest>,
       R"({)" + kPairingKeys + R"(,"status":"pending","expiresAt":"2024-03-01T00:00:00Z"})",
       Kind::keyNotFound, "createdAt"},
      {roundTrip<UploadSession>,
       R"({"uploadId":"u1","mode":"single","partSize":5,"partCount":1,)"
       R"("expiresAt":"2024-03-01T00:00:00Z"})",
       Kind::keyNotFound, "parts"},
      {roundTrip<CompleteUploadResponse>, R"({"node":{"id":"n1","type":"file",)" + kDates + "}}",
       Kind::keyNotFound, "conflict"},
      {roundTrip<SharePendingShare>, R"({"id":"s1","generation":1,"payloadStale":true})",
       Kind::keyNotFound, "nodes"},
      {roundTrip<SharePendingNode>, R"({"id":"n1","type":"file","encrypted":false})",
       Kind::keyNotFound, "parentId"},
      // Closed enumerations without a fallback refuse unknown strings.
      {roundTrip<DriveNode>, R"({"id":"n1","type":"symlink",)" + kDates + "}", Kind::dataCorrupted,
       "type"},
      {roundTrip<Share>,
       R"({"id":"s1","kind":"File","status":"active",)" + kSummary + "," + kDates + "}",
       Kind::dataCorrupted, "kind"},
      {roundTrip<UploadSession>,
       R"({"uploadId":"u1","mode":"chunked","partSize":5,"partCount":1,"parts":[],)"
       R"("expiresAt":"2024-03-01T00:00:00Z"})",
       Kind::dataCorrupted, "mode"},
      // A fallback covers unknown strings only: absent, null and non-strings still fail.
      {roundTrip<Device>, R"({"id":"d1","name":"Desk",)" + kDeviceDates + "}", Kind::keyNotFound,
       "platform"},
      {roundTrip<Device>, R"({"id":"d1","name":"Desk","platform":null,)" + kDeviceDates + "}",
       Kind::valueNotFound, "platform"},
      {roundTrip<Device>, R"({"id":"d1","name":"Desk","platform":3,)" + kDeviceDates + "}",
       Kind::typeMismatch, "platform"},
      // Open string types take strings only.
      {roundTrip<BillingInfo>, R"({"enabled":true,)" + kBillingRest + "}", Kind::keyNotFound,
       "status"},
      {roundTrip<BillingInfo>, R"({"enabled":true,"status":null,)" + kBillingRest + "}",
       Kind::valueNotFound, "status"},
      {roundTrip<PairingEvent>, R"({"id":"p1","status":{"raw":"pending"}})", Kind::typeMismatch,
       "status"},
      // URLs must parse.
      {roundTrip<UploadSession>,
       R"({"uploadId":"u1","mode":"single","partSize":5,"partCount":1,)"
       R"("parts":[{"partNumber":1,"url":"https://s.example/p?sig=x y"}],)"
       R"("expiresAt":"2024-03-01T00:00:00Z"})",
       Kind::dataCorrupted, "parts[0].url"},
      // The body as a whole.
      {roundTrip<DriveNode>, "[]", Kind::typeMismatch, ""},
      {roundTrip<DriveNode>, "null", Kind::valueNotFound, ""},
      {roundTrip<APIError>, R"("Internal Server Error")", Kind::typeMismatch, ""},
      {roundTrip<APIError>, R"({"message":404})", Kind::typeMismatch, "message"},
      {roundTrip<StorageUsage>, "", Kind::dataCorrupted, ""},
      {roundTrip<StorageUsage>, R"({"used":1,"limit":2} x)", Kind::dataCorrupted, ""},
      {roundTrip<StorageUsage>, R"({"used":1e400,"limit":2})", Kind::dataCorrupted, ""},
      {roundTrip<StorageUsage>, R"({"used":1,"limit":2,/*c*/})", Kind::dataCorrupted, ""},
      {roundTrip<DisableKeysResponse>, "{\"state\":\"\xff\"}", Kind::dataCorrupted, ""},
  };
  // As in the table above, the checks in this loop are non-fatal, so one mismatch does not hide
  // the cases after it.
  for (const Refused& c : cases) {
    // Returns the error as a value, so its kind and its path can be checked separately below.
    DecodingError error = testing::decodingFailure(c.run, c.input);
    // The error's full text is added because the kind alone rarely explains why a body was refused
    // differently than expected.
    EXPECT_EQ(error.kind(), c.kind) << c.input << ": " << error.what();
    // Checked apart from the kind, since the right kind can be reported at the wrong place: an
    // index off by one, items[0].type for items[1].type, would pass the check above.
    EXPECT_EQ(error.pathText(), c.path) << c.input;
  }
}

// Fixes the wording of the messages, which the table of failures leaves open. The only item has an
// id and both dates but no type, and cursor and hasMore are present, so type is the one thing
// missing.
TEST(CodingRules, ErrorsDescribeWhatWasMissing) {
  DecodingError error = testing::decodingFailure(
      roundTrip<SyncChangesResponse>,
      R"({"items":[{"id":"a",)" + kDates + R"(}],"cursor":7,"hasMore":true})");
  // The description names the missing key but not where it was expected; the path appears only in
  // the longer text checked next.
  EXPECT_EQ(error.description(), "No value associated with key \"type\".");
  // The full text joins the kind in words, the path and the description. EXPECT_STREQ is needed
  // because what() returns a C string, and EXPECT_EQ would compare the two pointers instead of
  // their characters.
  EXPECT_STREQ(error.what(),
               "key not found at items[0].type: No value associated with key \"type\".");
}

// Covers bodies that may be null as a whole. The same text read as a plain DriveNode fails with
// valueNotFound and an empty path, so accepting null depends on the caller asking for an optional.
TEST(CodingRules, OptionalTopLevelBodyReadsNullAsNone) {
  EXPECT_EQ(APICoding::decode<std::optional<KeyBundle>>("null"), std::nullopt);
  // An empty optional at the top level is written as null, whereas an optional member that is none
  // is left out. A body has no enclosing object to be left out of.
  EXPECT_EQ(APICoding::encode(std::optional<KeyBundle>()), "null");
  // The other side of the rule: a present object is read as the wrapped model, here including the
  // nested migration that the earlier KeyBundle case gives as null.
  std::optional<KeyBundle> bundle = APICoding::decode<std::optional<KeyBundle>>(
      R"({"state":"disabling","keyVersion":2,"recoveryWrap":"R","ownerProofHash":"O",)"
      R"("dropPublicKey":"D","dropPrivateWrap":"W","migration":{"total":3,"done":1}})");
  // Fatal on purpose, because the checks below dereference the optional, which is undefined
  // behaviour when it is empty.
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->state, KeyState::disabling());
  // The values are positional, total 3 and then done 1, and differ so that swapping the two
  // members would be noticed. The extra parentheses keep the macro from splitting its arguments at
  // the comma inside the braces.
  EXPECT_EQ(bundle->migration, (KeyMigration{3, 1}));
}

}  // namespace
}  // namespace varnel
