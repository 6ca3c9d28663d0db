#include "Varnel/platform/os/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(UserDefaults, AMissingOrMalformedFileReadsAsAnEmptyDomain) {
  testing::TempDir temp;
  UserDefaults defaults(temp / "domain.json");
  EXPECT_EQ(defaults.dictionary(), Json::object());

  const char* malformed[] = {"",
                             "{",
                             "{\"cacheLimitBytes\": 5, \"evictAf",
                             "[1, 2]",
                             "\"text\"",
                             "null",
                             "{\"a\": 1} trailing",
                             "\xff\xfe{}"};
  for (const char* text : malformed) {
    std::ofstream(defaults.file(), std::ios::trunc) << text;
    EXPECT_EQ(defaults.dictionary(), Json::object()) << text;
  }
}

TEST(UserDefaults, ModifyKeepsOtherEntriesAndMakesPrivateFiles) {
  testing::TempDir temp;
  UserDefaults defaults(temp / "Preferences" / "domain.json");
  defaults.modify([](Json& entries) {
    entries["kept"] = "value";
    entries["changed"] = 1;
  });
  defaults.modify([](Json& entries) { entries["changed"] = 2; });

  EXPECT_EQ(defaults.dictionary(), Json::parse(R"({"kept": "value", "changed": 2})"));
  EXPECT_EQ(testing::fileMode(temp / "Preferences"), 0700);
  EXPECT_EQ(testing::fileMode(defaults.file()), 0600);
}

TEST(UserDefaults, AChangeThatThrowsWritesNothing) {
  testing::TempDir temp;
  UserDefaults defaults(temp / "domain.json");
  defaults.modify([](Json& entries) { entries["a"] = 1; });
  EXPECT_THROW(defaults.modify([](Json& entries) {
    entries["a"] = 2;
    throw std::runtime_error("changed my mind");
  }),
               std::runtime_error);
  EXPECT_EQ(defaults.dictionary()["a"], 1);
}

TEST(UserDefaults, AnUnwritableDomainThrowsAndKeepsItsFile) {
  testing::TempDir temp;
  std::ofstream(temp / "not-a-folder") << "x";
  UserDefaults blocked(temp / "not-a-folder" / "domain.json");
  EXPECT_THROW(blocked.modify([](Json& entries) { entries["a"] = 1; }), fs::filesystem_error);

  UserDefaults nowhere{fs::path()};
  EXPECT_EQ(nowhere.dictionary(), Json::object());
  EXPECT_THROW(nowhere.modify([](Json& entries) { entries["a"] = 1; }), fs::filesystem_error);
}

TEST(UserDefaults, ConcurrentModificationsAreAllKept) {
  testing::TempDir temp;
  UserDefaults defaults(temp / "domain.json");
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, key = "counter" + std::to_string(t)] {
        for (int i = 0; i < kRounds; ++i) {
          defaults.modify([&](Json& entries) { entries[key] = entries.value(key, 0) + 1; });
        }
      });
    }
  }
  Json entries = defaults.dictionary();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(entries["counter" + std::to_string(t)], kRounds);
}

TEST(UserDefaults, SuiteNamesMustBePlainFileNames) {
  testing::TempDir temp;
  ASSERT_TRUE(UserDefaults::suite(temp.path(), "4QXRW7LKM2.app.quillbox"));
  EXPECT_EQ(UserDefaults::suite(temp.path(), "4QXRW7LKM2.app.quillbox")->file(),
            temp / "4QXRW7LKM2.app.quillbox.json");
  for (const char* name : {"", "..", "../escape", "a/b"}) {
    EXPECT_FALSE(UserDefaults::suite(temp.path(), name).has_value()) << name;
  }
}

TEST(UserDefaults, NumbersAndBooleansReadAsThePlatformsNumberObjectsDo) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* stored;
    std::optional<std::int64_t> integer;
    std::optional<bool> boolean;
  };
  const Case cases[] = {
      {"5", 5, std::nullopt},
      {"-7", -7, std::nullopt},
      {"0", 0, false},
      {"1", 1, true},
      {"1.0", 1, true},
      {"2", 2, std::nullopt},
      {"3.9", 3, std::nullopt},
      {"-3.9", -3, std::nullopt},
      {"0.5", 0, std::nullopt},
      {"18446744073709551615", kMax, std::nullopt},
      {"1e30", kMax, std::nullopt},
      {"-1e30", kMin, std::nullopt},
      {"true", 1, true},
      {"false", 0, false},
      {"\"5\"", std::nullopt, std::nullopt},
      {"\"NO\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Json value = Json::parse(c.stored);
    EXPECT_EQ(UserDefaults::integerValue(value), c.integer) << c.stored;
    EXPECT_EQ(UserDefaults::boolValue(value), c.boolean) << c.stored;
  }
}

}  // namespace
}  // namespace varnel
