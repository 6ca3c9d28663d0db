/*
 * Pins down the defaults, the JSON text, and the equality and hashing of DriveSettings. Encoding
 * is compared as exact text, so key order counts; decoding is strict, with a missing key or a
 * wrong type raising an error instead of giving a default. The failure tests mostly start from a
 * complete encoded object, spoil one key and let decodingFailure turn the thrown error into a kind
 * to compare.
 */
#include "Varnel/store/drive_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/decoding_error.h"

namespace varnel {
namespace {

using Json = nlohmann::ordered_json;

TEST(DriveSettings, DefaultsAreTheDocumentedValues) {
  DriveSettings settings;
  EXPECT_EQ(settings.cacheLimitBytes, 10'000'000'000);
  EXPECT_EQ(settings.evictAfterDays, 14);
  EXPECT_EQ(settings.uploadLimitBytesPerSecond, 0);
  EXPECT_TRUE(settings.launchAtLogin);
}

TEST(DriveSettings, EncodesAllFourKeysInFieldOrderAndDecodesThemBack) {
  DriveSettings settings{-1, 3, 250'000, false};
  std::string text = APICoding::encode(settings);
  EXPECT_EQ(text, R"({"cacheLimitBytes":-1,"evictAfterDays":3,"uploadLimitBytesPerSecond":250000,)"
                  R"("launchAtLogin":false})");
  EXPECT_EQ(APICoding::decode<DriveSettings>(text), settings);
}

TEST(DriveSettings, EqualityAndHashingCoverEveryField) {
  // Four values go in and three stay: the two defaults collapse into one, while the last differs
  // from the second only in launchAtLogin.
  std::unordered_set<DriveSettings> set = {DriveSettings{}, DriveSettings{1, 14, 0, true},
                                           DriveSettings{}, DriveSettings{1, 14, 0, false}};
  EXPECT_EQ(set.size(), 3u);
}

// The kind of decoding error `json` gives.
DecodingError::Kind decodingFailure(const Json& json) {
  try {
    APICoding::decodeJSON<DriveSettings>(json);
  } catch (const DecodingError& error) {
    return error.kind();
  }
  // Reached only when decoding succeeded. ADD_FAILURE does not leave the function, so a value must
  // still be returned.
  ADD_FAILURE() << "decoded " << json.dump();
  return DecodingError::Kind::dataCorrupted;
}

TEST(DriveSettings, DecodingFillsInNothing) {
  const Json complete = APICoding::encodeJSON(DriveSettings{});
  for (const auto& [key, value] : complete.items()) {
    Json missing = complete;
    missing.erase(key);
    EXPECT_EQ(decodingFailure(missing), DecodingError::Kind::keyNotFound) << key;
  }
}

TEST(DriveSettings, DecodingRefusesValuesOfTheWrongType) {
  struct Case {
    const char* key;
    const char* value;
    DecodingError::Kind kind;
  };
  // A number the field cannot hold, such as 3.9 or 2^64 - 1, is dataCorrupted; a value of another
  // JSON type is typeMismatch.
  const Case cases[] = {
      {"cacheLimitBytes", "\"5\"", DecodingError::Kind::typeMismatch},
      {"cacheLimitBytes", "3.9", DecodingError::Kind::dataCorrupted},
      {"cacheLimitBytes", "true", DecodingError::Kind::typeMismatch},
      {"cacheLimitBytes", "18446744073709551615", DecodingError::Kind::dataCorrupted},
      {"evictAfterDays", "null", DecodingError::Kind::valueNotFound},
      {"uploadLimitBytesPerSecond", "[]", DecodingError::Kind::typeMismatch},
      {"launchAtLogin", "1", DecodingError::Kind::typeMismatch},
      {"launchAtLogin", "\"true\"", DecodingError::Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    Json json = APICoding::encodeJSON(DriveSettings{});
    json[c.key] = Json::parse(c.value);
    EXPECT_EQ(decodingFailure(json), c.kind) << c.key << " = " << c.value;
  }
  EXPECT_EQ(decodingFailure(Json::array()), DecodingError::Kind::typeMismatch);
}

}  // namespace
}  // namespace varnel
