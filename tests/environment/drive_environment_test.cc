/*
 * Checks how the API and web addresses are read from the app's information and replaced by
 * defaults when they cannot be used. The tests feed in an AppInfo made from file text, from a
 * missing file or from a JSON object, and compare the two URLs of the resulting environment.
 * Equality and hashing are checked because environments serve as set keys here.
 */
#include "Varnel/environment/drive_environment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unordered_set>

#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

const char* kApi = "https://api.example.test/v1/";
const char* kWeb = "https://web.example.test/";

// The temporary folder belongs to this call, so load has to take in the whole file before it
// returns; the AppInfo cannot go back to the file later.
AppInfo infoFromText(const std::string& text) {
  testing::TempDir dir;
  std::ofstream(dir / "info.json") << text;
  return AppInfo::load(dir / "info.json");
}

// A bad value for one key must not disturb the other: an empty, null, non-string or unparsable
// value brings in just its own default. "/relative" is accepted as it stands, so a web URL needs
// no scheme or host.
TEST(DriveEnvironment, EachKeyFallsBackToItsDefaultOnItsOwn) {
  const std::string api = DriveEnvironment::defaultAPIBaseURL().absoluteString();
  const std::string web = DriveEnvironment::defaultWebURL().absoluteString();
  struct Case {
    const char* name;
    std::string info;
    std::string expected_api;
    std::string expected_web;
  } cases[] = {
      {"no keys", R"({})", api, web},
      {"both keys", R"({"DriveAPIBaseURL":"https://api.example.test/v1/",
                        "DriveWebURL":"https://web.example.test/"})",
       kApi, kWeb},
      {"empty api string", R"({"DriveAPIBaseURL":"","DriveWebURL":"https://web.example.test/"})",
       api, kWeb},
      {"web is a number", R"({"DriveAPIBaseURL":"https://api.example.test/v1/","DriveWebURL":42})",
       kApi, web},
      {"api is null, web is a list", R"({"DriveAPIBaseURL":null,"DriveWebURL":["x"]})", api, web},
      {"api does not parse", R"({"DriveAPIBaseURL":"http://bad host/","DriveWebURL":"/relative"})",
       api, "/relative"},
      {"other keys only", R"({"CFBundleIdentifier":"app.quillbox.mac"})", api, web},
      {"not an object", R"(["DriveAPIBaseURL"])", api, web},
      {"not JSON", "DriveAPIBaseURL = https://api.example.test", api, web},
  };
  for (const Case& c : cases) {
    DriveEnvironment environment(infoFromText(c.info));
    EXPECT_EQ(environment.apiBaseURL.absoluteString(), c.expected_api) << c.name;
    EXPECT_EQ(environment.webURL.absoluteString(), c.expected_web) << c.name;
  }
}

TEST(DriveEnvironment, MissingInfoFileGivesBothDefaults) {
  // A file that cannot be found behaves like one without keys and does not throw.
  DriveEnvironment environment(AppInfo::load("/nonexistent/quillbox/info.json"));
  EXPECT_EQ(environment.apiBaseURL, DriveEnvironment::defaultAPIBaseURL());
  EXPECT_EQ(environment.webURL, DriveEnvironment::defaultWebURL());
  // The default API address is plain http on the loopback host.
  EXPECT_EQ(environment.apiBaseURL.scheme(), "http");
  EXPECT_EQ(environment.apiBaseURL.host(), "127.0.0.1");
}

TEST(DriveEnvironment, EqualityAndHashCoverBothFields) {
  AppInfo info(nlohmann::json{{"DriveAPIBaseURL", kApi}, {"DriveWebURL", kWeb}});
  DriveEnvironment a(info);
  DriveEnvironment b(info);
  std::hash<DriveEnvironment> hash;
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash(a), hash(b));
  // Changing the web URL alone is enough to make the two unequal.
  b.webURL = *Url::parse("https://other.example.test/");
  EXPECT_NE(a, b);
  // The third element equals the first, so the set keeps two.
  std::unordered_set<DriveEnvironment> set = {a, b, DriveEnvironment(info)};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace varnel
