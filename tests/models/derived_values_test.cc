// Values computed from the stored fields: names, removal, key and pairing states, tiers, sealing
// and the user-facing text of server errors; and creation of closed enumerations from raw strings.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/api_error.h"
#include "Varnel/models/billing_info.h"
#include "Varnel/models/device_platform.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/models/pairing_request.h"
#include "Varnel/models/query_enumerations.h"
#include "Varnel/models/share.h"

namespace varnel {
namespace {

// Builds a file node in which only the name and the two removal marks vary. Values are matched by
// position, so a change in the order of DriveNode's members must be followed here; the two fixed
// dates come just before trashedAt.
DriveNode node(std::optional<std::string> name, std::optional<Date> trashedAt, bool deleted) {
  return DriveNode{"65f0c0ffee0000000000abcd",
                   std::nullopt,
                   DriveNodeType::file,
                   std::move(name),
                   0,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   0,
                   Date{},
                   Date{},
                   trashedAt,
                   deleted,
                   false,
                   std::nullopt,
                   std::nullopt};
}

// Only an absent name brings in the identifier; a name that is present is returned as it is, even
// when empty.
TEST(DerivedValues, DisplayNameFallsBackToTheIdentifier) {
  EXPECT_EQ(node(std::nullopt, std::nullopt, false).displayName(),
            "Unreadable item 65f0c0ffee0000000000abcd");
  EXPECT_EQ(node("", std::nullopt, false).displayName(), "");
  EXPECT_EQ(node("a.txt", std::nullopt, false).displayName(), "a.txt");
}

TEST(DerivedValues, RemovedMeansDeletedOrTrashed) {
  EXPECT_FALSE(node("a", std::nullopt, false).isRemoved());
  // The epoch is a date like any other here: the presence of trashedAt decides, not its value.
  EXPECT_TRUE(node("a", Date{}, false).isRemoved());
  EXPECT_TRUE(node("a", std::nullopt, true).isRemoved());
}

// The match is exact and case-sensitive, and states that aren't recognised keep encryption on.
TEST(DerivedValues, OnlyDisablingStopsEncryptingWrites) {
  EXPECT_FALSE(KeyState("disabling").encryptsWrites());
  for (const char* state : {"enabled", "migrating", "", "Disabling", "disabled"}) {
    EXPECT_TRUE(KeyState(state).encryptsWrites()) << state;
  }
}

// The default is the reverse of KeyState's: just these three exact strings are open, and an
// unknown status counts as closed.
TEST(DerivedValues, PairingIsOpenUntilDecided) {
  for (const char* status : {"pending", "responded", "revealed"}) {
    EXPECT_TRUE(PairingStatus(status).isOpen()) << status;
  }
  for (const char* status : {"approved", "denied", "expired", "Pending", "", "cancelled"}) {
    EXPECT_FALSE(PairingStatus(status).isOpen()) << status;
  }
}

// The units are the tier times five, with no clamping of negative tiers. A product outside 64 bits
// gives nullopt: 1844674407370955161 still yields 9223372036854775805, but one tier more would
// pass the maximum of 9223372036854775807. So nullopt can mean no tier or too large a tier, and
// hasTier tells them apart.
TEST(DerivedValues, TierUnitsAreFivePerTier) {
  BillingInfo info{true, std::nullopt, BillingStatus::active(), std::nullopt, false, true, 0,
                   0,    false};
  EXPECT_FALSE(info.hasTier());
  EXPECT_EQ(info.tierUnits(), std::nullopt);
  struct Case {
    std::int64_t tier;
    std::optional<std::int64_t> units;
  } cases[] = {
      {0, 0},
      {3, 15},
      {-2, -10},
      {std::numeric_limits<std::int64_t>::max() / 5,
       std::numeric_limits<std::int64_t>::max() / 5 * 5},
      {std::numeric_limits<std::int64_t>::max() / 5 + 1, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const Case& c : cases) {
    info.tier = c.tier;
    EXPECT_TRUE(info.hasTier());
    EXPECT_EQ(info.tierUnits(), c.units) << c.tier;
  }
}

// One half of a key pair is enough, but it must be ownerWrap or ownerSecret: the row with only
// keyWrap and ownerShareKey isn't sealed. A pending share isn't sealed even with both wraps, and
// "Pending" with a capital doesn't count as pending.
TEST(DerivedValues, ShareIsSealedOnceItCarriesOwnerKeysAndIsNotPending) {
  struct Case {
    const char* status;
    // The flags stand in the order in which Share takes the four key members below.
    bool ownerWrap, keyWrap, ownerSecret, ownerShareKey;
    bool sealed;
  } cases[] = {
      {"pending", true, true, false, false, false},  {"active", false, false, true, false, true},
      {"active", false, true, false, true, false},   {"expired", true, false, false, false, true},
      {"archived", true, false, false, false, true}, {"Pending", false, false, true, true, true},
      {"active", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    auto text = [](bool present) {
      // Naming the optional type gives both branches a common type; a bare string literal and
      // nullopt have none.
      return present ? std::optional<std::string>("x") : std::nullopt;
    };
    Share share{"s1",
                std::nullopt,
                std::nullopt,
                DriveNodeType::file,
                ShareStatus(c.status),
                ShareNodeSummary{std::nullopt, true, std::nullopt, 0, false},
                false,
                std::nullopt,
                0,
                text(c.ownerWrap),
                text(c.keyWrap),
                text(c.ownerSecret),
                text(c.ownerShareKey),
                0,
                0,
                std::nullopt,
                {},
                Date{},
                Date{}};
    EXPECT_EQ(share.isSealed(), c.sealed)
        << c.status << c.ownerWrap << c.keyWrap << c.ownerSecret << c.ownerShareKey;
    EXPECT_FALSE(share.isForUpload());
  }
}

// The message wins whenever it has text, and the status number is put in as it is, even 0 or 1234.
// what() must give the same text as errorDescription().
TEST(DerivedValues, ErrorDescriptionIsTheMessageOrTheStatus) {
  EXPECT_EQ(APIError(503, "", std::nullopt, std::nullopt).errorDescription(), "HTTP 503");
  EXPECT_STREQ(APIError(503, "", std::nullopt, std::nullopt).what(), "HTTP 503");
  EXPECT_STREQ(APIError(0, "", std::nullopt, std::nullopt).what(), "HTTP 0");
  EXPECT_EQ(
      APIError(404, "No such node", DriveErrorCode::notFound(), std::nullopt).errorDescription(),
      "No such node");
  EXPECT_STREQ(APIError(404, "No such node", std::nullopt, std::nullopt).what(), "No such node");
  EXPECT_EQ(APIError(1234, "", std::nullopt, std::nullopt).errorDescription(), "HTTP 1234");

  // An empty object decodes without an error and leaves the status at 0, since the body doesn't
  // supply it.
  APIError read = APICoding::decode<APIError>("{}");
  EXPECT_EQ(read.status, 0);
  read.status = 500;  // as the API client fills it in
  EXPECT_EQ(read.errorDescription(), "HTTP 500");
  // what() has to follow the status assigned after decoding; text fixed at construction would
  // still say "HTTP 0".
  EXPECT_STREQ(read.what(), "HTTP 500");
}

TEST(DerivedValues, ClosedEnumerationsAreCreatedFromExactRawStrings) {
  EXPECT_EQ(fromRawValue<DevicePlatform>("windows"), DevicePlatform::windows);
  // "unknown" is a raw string of its own, not a fallback: "linux" below gives nullopt rather than
  // DevicePlatform::unknown.
  EXPECT_EQ(fromRawValue<DevicePlatform>("unknown"), DevicePlatform::unknown);
  for (const char* text : {"linux", "MACOS", "", "macos "}) {
    EXPECT_EQ(fromRawValue<DevicePlatform>(text), std::nullopt) << text;
  }
  EXPECT_EQ(fromRawValue<DriveSortField>("createdAt"), std::nullopt);
  // The same unmatched string that gives nullopt from fromRawValue is an exception when decoded
  // from JSON.
  EXPECT_THROW(APICoding::decode<DriveSortField>("\"createdAt\""), DecodingError);
  EXPECT_EQ(APICoding::decode<DriveSortField>("\"updatedAt\""), DriveSortField::updatedAt);
  // The underscore is there because inline is a C++ keyword; it must not reach the raw string or
  // the wire.
  EXPECT_EQ(rawValue(DownloadDisposition::inline_), "inline");
  EXPECT_EQ(APICoding::encode(DownloadDisposition::inline_), "\"inline\"");
}

}  // namespace
}  // namespace varnel
