#include "Varnel/store/settings_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <ostream>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/store/app_group.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {

// Readable failure messages for settings compared in these tests.
void PrintTo(const DriveSettings& settings, std::ostream* out) {
  *out << "{cacheLimitBytes " << settings.cacheLimitBytes << ", evictAfterDays "
       << settings.evictAfterDays << ", uploadLimitBytesPerSecond "
       << settings.uploadLimitBytesPerSecond << ", launchAtLogin " << settings.launchAtLogin << "}";
}

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const DriveSettings kDefaults{};

class SettingsStoreTest : public ::testing::Test {
 protected:
  void writeDomain(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::trunc) << text;
  }
  Json storedEntries() const {
    std::ifstream stream(file_);
    return Json::parse(stream);
  }

  testing::TempDir temp_;
  fs::path file_ = temp_ / "Preferences" / "suite.json";
  SettingsStore store_{UserDefaults(file_)};
};

TEST_F(SettingsStoreTest, AnEmptyDomainLoadsTheDefaults) { EXPECT_EQ(store_.load(), kDefaults); }

TEST_F(SettingsStoreTest, EachEntryFallsBackToItsDefaultOnItsOwn) {
  struct Case {
    const char* stored;
    DriveSettings expected;
  };
  const Case cases[] = {
      {R"({"cacheLimitBytes": "5"})", kDefaults},
      {R"({"cacheLimitBytes": 5, "evictAfterDays": "7"})", {5, 14, 0, true}},
      {R"({"evictAfterDays": 3.9})", {10'000'000'000, 3, 0, true}},
      {R"({"uploadLimitBytesPerSecond": true})", {10'000'000'000, 14, 1, true}},
      {R"({"launchAtLogin": 0})", {10'000'000'000, 14, 0, false}},
      {R"({"launchAtLogin": false, "uploadLimitBytesPerSecond": null})",
       {10'000'000'000, 14, 0, false}},
      {R"({"launchAtLogin": "NO"})", kDefaults},
      {R"({"launchAtLogin": 2})", kDefaults},
      {R"({"cacheLimitBytes": {"nested": 1}, "launchAtLogin": []})", kDefaults},
  };
  for (const Case& c : cases) {
    writeDomain(c.stored);
    EXPECT_EQ(store_.load(), c.expected) << c.stored;
  }
}

TEST_F(SettingsStoreTest, ACorruptOrHalfWrittenFileLoadsTheDefaultsAndIsRepairedByASave) {
  for (const char* text :
       {R"({"cacheLimitBytes": 5, "evictAfterDa)", "\x00\x01garbage", "[5, 14, 0, false]"}) {
    writeDomain(text);
    EXPECT_EQ(store_.load(), kDefaults) << text;
  }
  const DriveSettings saved{1, 2, 3, false};
  store_.save(saved);
  EXPECT_EQ(store_.load(), saved);
}

TEST_F(SettingsStoreTest, SaveThenLoadGivesBackEveryField) {
  const DriveSettings cases[] = {
      {-5, -1, -100, false},
      {std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::int64_t>::min(), true},
      {123, 456, 789, false},
  };
  for (const DriveSettings& settings : cases) {
    store_.save(settings);
    EXPECT_EQ(store_.load(), settings);
  }
}

TEST_F(SettingsStoreTest, StoresIntegersAndABooleanAndKeepsOtherEntries) {
  writeDomain(R"({"someoneElse": "kept"})");
  store_.save({42, 7, 1000, false});
  EXPECT_EQ(storedEntries(), Json::parse(R"({"someoneElse": "kept", "cacheLimitBytes": 42,
      "evictAfterDays": 7, "uploadLimitBytesPerSecond": 1000, "launchAtLogin": false})"));
}

TEST_F(SettingsStoreTest, UpdateRewritesAllFourEntriesWithTheLoadedValues) {
  writeDomain(R"({"cacheLimitBytes": "5", "evictAfterDays": 3.9, "launchAtLogin": 0})");
  store_.update([](DriveSettings& settings) { settings.uploadLimitBytesPerSecond = 64'000; });
  EXPECT_EQ(storedEntries(), Json::parse(R"({"cacheLimitBytes": 10000000000,
      "evictAfterDays": 3, "launchAtLogin": false, "uploadLimitBytesPerSecond": 64000})"));
}

TEST_F(SettingsStoreTest, AnUpdateThatThrowsWritesNothing) {
  store_.save({1, 2, 3, true});
  EXPECT_THROW(store_.update([](DriveSettings& settings) {
    settings.cacheLimitBytes = 99;
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(store_.load(), (DriveSettings{1, 2, 3, true}));
}

TEST_F(SettingsStoreTest, AnUnwritableDomainNeitherThrowsNorChanges) {
  std::ofstream(temp_ / "file") << "x";
  SettingsStore blocked{UserDefaults(temp_ / "file" / "suite.json")};
  EXPECT_NO_THROW(blocked.save({1, 2, 3, false}));
  EXPECT_NO_THROW(blocked.update([](DriveSettings& settings) { settings.evictAfterDays = 1; }));
  EXPECT_EQ(blocked.load(), kDefaults);
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesFromTwoProcessesAreAllKept) {
  constexpr int kRounds = 150;
  store_.save(DriveSettings{0, 14, 0, true});
  {
    testing::ChildProcess cache(SETTINGS_UPDATER,
                                {file_.string(), "cacheLimitBytes", std::to_string(kRounds)});
    testing::ChildProcess upload(
        SETTINGS_UPDATER, {file_.string(), "uploadLimitBytesPerSecond", std::to_string(kRounds)});
    testing::ChildProcess upload_again(
        SETTINGS_UPDATER, {file_.string(), "uploadLimitBytesPerSecond", std::to_string(kRounds)});
    ASSERT_EQ(cache.wait(), 0);
    ASSERT_EQ(upload.wait(), 0);
    ASSERT_EQ(upload_again.wait(), 0);
  }
  EXPECT_EQ(store_.load(), (DriveSettings{kRounds, 14, 2 * kRounds, true}));
}

TEST(SettingsStoreSuite, TheProductsGroupSharesTheGroupsDefaults) {
  testing::TempDir temp;
  testing::ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", temp.path().string());
  const std::string group_id(DriveIdentifiers::appGroupID);

  SettingsStore by_suite(group_id);
  SettingsStore by_group(*AppGroup(group_id).userDefaults());
  EXPECT_EQ(by_suite.defaults().file(), by_group.defaults().file());
  by_suite.save({1, 2, 3, false});
  EXPECT_EQ(by_group.load(), (DriveSettings{1, 2, 3, false}));

  SettingsStore other("some.other.suite");
  EXPECT_EQ(other.defaults().file(), temp / "quillbox" / "Preferences" / "standard.json");
  EXPECT_EQ(other.load(), kDefaults);
}

}  // namespace
}  // namespace varnel
