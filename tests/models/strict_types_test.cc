// Every read checks the JSON type and range of the member: no silent truncation of fractions, no
// wrap-around of large numbers, no truth values read as numbers or the other way round.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Varnel/models/billing_info.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/models/seal_share_payload.h"
#include "Varnel/models/share.h"
#include "Varnel/models/storage_usage.h"
#include "coding_test_support.h"

namespace varnel {
namespace {

using Kind = DecodingError::Kind;

// Each row becomes the used member of a StorageUsage. The spelling decides, not the value: 1.0 and
// 1e2 are whole numbers and are still refused, because a point or an exponent makes them
// floating-point to the parser. The refused integers lie one past either end of the range, or at
// 2^64 - 1, which a cast to signed 64 bits would turn into -1.
TEST(StrictTypes, IntegersAreSigned64BitJsonIntegers) {
  struct Case {
    const char* number;
    std::optional<std::int64_t> value;  // none: refused with `kind`
    // Compared for refused rows only; an accepted row leaves it value-initialised, and the loop
    // moves on before looking at it.
    Kind kind;
  } cases[] = {
      {"0", 0, {}},
      {"-1", -1, {}},
      {"4294967296", 4294967296, {}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), {}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), {}},
      {"9223372036854775808", std::nullopt, Kind::dataCorrupted},
      {"18446744073709551615", std::nullopt, Kind::dataCorrupted},
      {"-9223372036854775809", std::nullopt, Kind::dataCorrupted},
      {"1.9", std::nullopt, Kind::dataCorrupted},
      {"-0.5", std::nullopt, Kind::dataCorrupted},
      {"1.0", std::nullopt, Kind::dataCorrupted},
      {"1e2", std::nullopt, Kind::dataCorrupted},
      {"true", std::nullopt, Kind::typeMismatch},
      {"false", std::nullopt, Kind::typeMismatch},
      {"\"5\"", std::nullopt, Kind::typeMismatch},
      {"[5]", std::nullopt, Kind::typeMismatch},
      {"{}", std::nullopt, Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    // The limit comes first here though it is written last, so accepted rows also show that
    // members are found by key and not by place.
    std::string body = std::string(R"({"limit":1,"used":)") + c.number + "}";
    if (c.value) {
      StorageUsage usage = APICoding::decode<StorageUsage>(body);
      EXPECT_EQ(usage.used, *c.value) << c.number;
      // The number must come back in the same digits, and overLimit, absent from the input, must
      // not turn up as null or false.
      EXPECT_EQ(APICoding::encode(usage), R"({"used":)" + std::string(c.number) + R"(,"limit":1})");
      continue;
    }
    DecodingError error = testing::decodingFailure(testing::roundTrip<StorageUsage>, body);
    EXPECT_EQ(error.kind(), c.kind) << c.number;
    EXPECT_EQ(error.pathText(), "used") << c.number;
  }
}

TEST(StrictTypes, DescriptionsNameTheNumberOrTheTypeFound) {
  DecodingError fraction =
      testing::decodingFailure(testing::roundTrip<StorageUsage>, R"({"used":1.9,"limit":1})");
  EXPECT_EQ(fraction.description(), "Parsed JSON number <1.9> does not fit in Int64.");
  // 2^64 - 1 fits an unsigned 64-bit integer, so parsing alone does not stop it; the message has
  // to show these digits and not the -1 of a signed conversion.
  DecodingError wrapped = testing::decodingFailure(testing::roundTrip<StorageUsage>,
                                                   R"({"used":1,"limit":18446744073709551615})");
  EXPECT_EQ(wrapped.description(),
            "Parsed JSON number <18446744073709551615> does not fit in Int64.");
  DecodingError truth =
      testing::decodingFailure(testing::roundTrip<StorageUsage>, R"({"used":true,"limit":1})");
  EXPECT_EQ(truth.description(), "Expected to decode Int64 but found a boolean instead.");
}

TEST(StrictTypes, EveryOtherTypeTakesOnlyItsOwnJsonType) {
  // An open object ending in a comma: a case appends the members under test and the closing brace.
  // Members of a full share such as generation are left out, so the cases rely on the tested
  // member's error being the one reported.
  const std::string share =
      R"({"id":"s1","kind":"file","status":"active","createdAt":"2024-01-01T00:00:00Z",)"
      R"("updatedAt":"2024-01-01T00:00:00Z",)";
  struct Case {
    testing::RoundTrip run;
    std::string body;
    // A null inside an array counts as a missing value, not as a wrong type. A number that does
    // not fit, such as tier 2.5, is corrupted data.
    Kind kind;
    // Counted from the top of the body: a dot steps into an object and brackets hold a zero-based
    // index, so the 7 in ["n1",7] is at rejected[1].
    const char* path;
  } cases[] = {
      // Truth values: numbers and strings are not booleans.
      {testing::roundTrip<StorageUsage>, R"({"used":1,"limit":1,"overLimit":1})",
       Kind::typeMismatch, "overLimit"},
      {testing::roundTrip<StorageUsage>, R"({"used":1,"limit":1,"overLimit":"true"})",
       Kind::typeMismatch, "overLimit"},
      // Strings: numbers, booleans and objects are not strings.
      {testing::roundTrip<PutShareItemsResponse>, R"({"rejected":["n1",7]})", Kind::typeMismatch,
       "rejected[1]"},
      {testing::roundTrip<PutShareItemsResponse>, R"({"rejected":["n1",null]})",
       Kind::valueNotFound, "rejected[1]"},
      {testing::roundTrip<PutShareItemsResponse>, R"({"rejected":"n1"})", Kind::typeMismatch,
       "rejected"},
      {testing::roundTrip<Share>, share + R"("node":"n1"})", Kind::typeMismatch, "node"},
      {testing::roundTrip<Share>, share + R"("node":{"encrypted":"yes","size":1,"trashed":false}})",
       Kind::typeMismatch, "node.encrypted"},
      {testing::roundTrip<Share>,
       share + R"("node":{"encrypted":true,"size":1,"trashed":false},"nodeId":false})",
       Kind::typeMismatch, "nodeId"},
      {testing::roundTrip<BillingInfo>,
       R"({"enabled":true,"status":"none","cancelAtPeriodEnd":false,"hasCustomer":true,)"
       R"("used":0,"limit":0,"overLimit":false,"tier":2.5})",
       Kind::dataCorrupted, "tier"},
  };
  for (const auto& c : cases) {
    DecodingError error = testing::decodingFailure(c.run, c.body);
    EXPECT_EQ(error.kind(), c.kind) << c.body << ": " << error.what();
    EXPECT_EQ(error.pathText(), c.path) << c.body;
  }
}

TEST(StrictTypes, CountersBeyond32BitsSurvive) {
  // 9007199254740993 is 2^53 + 1, which a detour through double would turn into 9007199254740992.
  // The members stand in the order they are written, because the last check compares the whole
  // text.
  const std::string body =
      R"({"enabled":true,"tier":3,"status":"active","cancelAtPeriodEnd":false,)"
      R"("hasCustomer":true,"used":5000000000000,"limit":9007199254740993,"overLimit":false})";
  BillingInfo info = APICoding::decode<BillingInfo>(body);
  EXPECT_EQ(info.used, 5'000'000'000'000);
  EXPECT_EQ(info.limit, 9'007'199'254'740'993);  // not representable as a double
  EXPECT_EQ(APICoding::encode(info), body);
}

}  // namespace
}  // namespace varnel
