#include "Varnel/store/drive_settings.h"

#include <gtest/gtest.h>

#include <string>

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
  Json json = settings;
  EXPECT_EQ(json.dump(),
            R"({"cacheLimitBytes":-1,"evictAfterDays":3,"uploadLimitBytesPerSecond":250000,)"
            R"("launchAtLogin":false})");
  EXPECT_EQ(json.get<DriveSettings>(), settings);
  EXPECT_EQ(nlohmann::json(settings).get<DriveSettings>(), settings);
}

TEST(DriveSettings, DecodingFillsInNothing) {
  const Json complete = DriveSettings{};
  for (const auto& [key, value] : complete.items()) {
    Json missing = complete;
    missing.erase(key);
    EXPECT_THROW(missing.get<DriveSettings>(), nlohmann::json::out_of_range) << key;
  }
}

TEST(DriveSettings, DecodingRefusesValuesOfTheWrongType) {
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"cacheLimitBytes", "\"5\""}, {"cacheLimitBytes", "3.9"},
      {"cacheLimitBytes", "true"},  {"cacheLimitBytes", "18446744073709551615"},
      {"evictAfterDays", "null"},   {"uploadLimitBytesPerSecond", "[]"},
      {"launchAtLogin", "1"},       {"launchAtLogin", "\"true\""},
  };
  for (const Case& c : cases) {
    Json json = DriveSettings{};
    json[c.key] = Json::parse(c.value);
    EXPECT_THROW(json.get<DriveSettings>(), nlohmann::json::type_error)
        << c.key << " = " << c.value;
  }
  EXPECT_THROW(Json::array().get<DriveSettings>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace varnel
