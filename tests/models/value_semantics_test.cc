// Equality and hashing: field by field for models, by case then payload for the payload
// enumerations, by raw string for open string types.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Varnel/models/api_error.h"
#include "Varnel/models/billing_info.h"
#include "Varnel/models/drive_error_code.h"
#include "Varnel/models/node_name.h"
#include "Varnel/models/pairing_request.h"
#include "Varnel/models/seal_share_payload.h"
#include "Varnel/models/share.h"
#include "coding_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// Uses the type's std::hash specialisation, so a model without one stops this file from compiling.
template <typename T>
std::size_t hashOf(const T& value) {
  return std::hash<T>{}(value);
}

PairingRequest pairing(std::optional<DeviceGrantPayload> grant) {
  // The values are positional. Many neighbours are strings and the last two are both dates, so if
  // fields of PairingRequest were reordered this could still compile with values in other members
  // than intended.
  return PairingRequest{
      "p1",  "d1", "Laptop",         DevicePlatform::macos,     "BPK",       "C",        "d2",
      "APK", "N",  std::move(grant), PairingStatus::approved(), Date{} + 2s, Date{} + 1s};
}

TEST(ValueSemantics, ModelsCompareAndHashOverEveryField) {
  PairingRequest a = pairing(DeviceGrantPayload{"APK", "W1", std::nullopt});
  PairingRequest b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(hashOf(a), hashOf(b));

  PairingRequest otherGrant = pairing(DeviceGrantPayload{"APK", "W2", std::nullopt});
  PairingRequest noGrant = pairing(std::nullopt);
  PairingRequest otherVersion = pairing(DeviceGrantPayload{"APK", "W1", 1});
  // std::hash does not promise different hashes for different values. For these fixed ones, a
  // match would suggest a part the hash leaves out, such as the grant's optional version.
  for (const PairingRequest& other : {otherGrant, noGrant, otherVersion}) {
    EXPECT_NE(a, other);
    EXPECT_NE(hashOf(a), hashOf(other));
  }

  PairingRequest laterCreated = a;
  // One millisecond, so that comparing or hashing whole seconds would not be enough.
  laterCreated.createdAt += 1ms;
  EXPECT_NE(a, laterCreated);
  EXPECT_NE(hashOf(a), hashOf(laterCreated));

  // b equals a and must also hash alike to be recognised as its duplicate, which leaves a and
  // noGrant.
  std::unordered_set<PairingRequest> set{a, b, noGrant};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ValueSemantics, ServerErrorsCompareAllFourFields) {
  APIError base(429, "Slow down", DriveErrorCode::rateLimited(), 2s);
  EXPECT_EQ(base, APIError(429, "Slow down", DriveErrorCode("RATE_LIMITED"), 2s));
  EXPECT_EQ(hashOf(base), hashOf(APIError(429, "Slow down", DriveErrorCode("RATE_LIMITED"), 2s)));
  // Each row departs from base in one field: the duration changed, the duration absent, then the
  // number, the message and the code.
  const APIError others[] = {
      APIError(429, "Slow down", DriveErrorCode::rateLimited(), 3s),
      APIError(429, "Slow down", DriveErrorCode::rateLimited(), std::nullopt),
      APIError(503, "Slow down", DriveErrorCode::rateLimited(), 2s),
      APIError(429, "Slow", DriveErrorCode::rateLimited(), 2s),
      APIError(429, "Slow down", std::nullopt, 2s),
  };
  for (const APIError& other : others) {
    EXPECT_NE(base, other) << other.errorDescription();
    EXPECT_NE(hashOf(base), hashOf(other)) << other.errorDescription();
  }
}

TEST(ValueSemantics, PayloadEnumerationsCompareByCaseThenPayload) {
  EXPECT_EQ(NodeName::plain("a"), NodeName::plain("a"));
  EXPECT_NE(NodeName::plain("a"), NodeName::plain("b"));
  EXPECT_NE(NodeName::plain("a"), NodeName::encrypted({"a", ""}));
  EXPECT_EQ(hashOf(NodeName::encrypted({"E", "H"})), hashOf(NodeName::encrypted({"E", "H"})));

  EXPECT_NE(ShareOwnerKeys::wrapped("a", "b"), ShareOwnerKeys::plain("a", "b"));
  // Both sides hold the same strings, so the case itself has to go into the hash.
  EXPECT_NE(hashOf(ShareOwnerKeys::wrapped("a", "b")), hashOf(ShareOwnerKeys::plain("a", "b")));
  EXPECT_NE(ShareOwnerKeys::wrapped("a", "b"), ShareOwnerKeys::wrapped("b", "a"));
  // Swapped payloads need a hash that depends on position: a plain XOR of the two string hashes
  // would come out the same for both.
  EXPECT_NE(hashOf(ShareOwnerKeys::wrapped("a", "b")), hashOf(ShareOwnerKeys::wrapped("b", "a")));
}

TEST(ValueSemantics, OpenStringsAreTheirRawString) {
  // A reference_wrapper does not bind to a temporary, so these accessors must return references,
  // not values. The list is kept by hand: a new code is covered only once it is added here.
  const std::vector<std::reference_wrapper<const DriveErrorCode>> known = {
      DriveErrorCode::nameConflict(),       DriveErrorCode::quotaExceeded(),
      DriveErrorCode::invalidMove(),        DriveErrorCode::notFound(),
      DriveErrorCode::uploadExpired(),      DriveErrorCode::uploadIncomplete(),
      DriveErrorCode::validationError(),    DriveErrorCode::writeConflict(),
      DriveErrorCode::invalidKeyProof(),    DriveErrorCode::encryptionRequired(),
      DriveErrorCode::e2eNotEnabled(),      DriveErrorCode::keysExist(),
      DriveErrorCode::invalidCode(),        DriveErrorCode::invalidPassword(),
      DriveErrorCode::pairingState(),       DriveErrorCode::pairingExpired(),
      DriveErrorCode::commitmentMismatch(), DriveErrorCode::versionConflict(),
      DriveErrorCode::rateLimited(),        DriveErrorCode::shareEmailLimit(),
      DriveErrorCode::shareNotSealed(),     DriveErrorCode::shareChanged(),
      DriveErrorCode::shareUploading(),     DriveErrorCode::e2eState(),
  };
  std::unordered_set<std::string> distinct;
  for (const DriveErrorCode& code : known) distinct.insert(code.rawValue);
  // Two accessors with the same raw string would collapse into one entry and leave the set smaller
  // than the list.
  EXPECT_EQ(distinct.size(), known.size());

  // A code that is none of the above is kept as received, neither refused nor mapped to a similar
  // one.
  APIError read = APICoding::decode<APIError>(R"({"message":"m","code":"QUOTA_EXCEEDED_2"})");
  ASSERT_TRUE(read.code.has_value());
  EXPECT_EQ(read.code->description(), "QUOTA_EXCEEDED_2");
  for (const DriveErrorCode& code : known) EXPECT_NE(*read.code, code) << code.rawValue;

  // The body has no message and still decodes. An empty optional compares unequal to a code, so no
  // separate has_value check is needed.
  EXPECT_EQ(APICoding::decode<APIError>(R"({"code":"SHARE_CHANGED"})").code,
            DriveErrorCode::shareChanged());
  EXPECT_EQ(hashOf(DriveErrorCode("SHARE_CHANGED")), hashOf(DriveErrorCode::shareChanged()));
  EXPECT_EQ(APICoding::decode<BillingStatus>("\"past_due\""), BillingStatus::pastDue());
  // Raw strings compare with case, so PAST_DUE is read as a status of its own.
  EXPECT_NE(APICoding::decode<BillingStatus>("\"PAST_DUE\""), BillingStatus::pastDue());
  EXPECT_EQ(APICoding::decode<ShareStatus>("\"pending\""), ShareStatus::pending());
}

}  // namespace
}  // namespace varnel
