/*
 * Checks how SettingsStore loads, saves and updates settings in a JSON file, also when that file
 * is damaged, unreadable or shared with other processes. Loading is lenient and falls back to
 * defaults, while a save that cannot use the file or its lock throws and logs. The fixture gives
 * each test its own folder, a store on a file in it and a log sink; tests plant content directly,
 * then compare what the store returns, what the file holds and what was logged. Cases that need
 * another process or user run helper programs.
 */
#include "Varnel/store/settings_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/store/app_group.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/child_process.h"
#include "tests/support/other_user.h"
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
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const DriveSettings kDefaults{};

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Writes raw text without going through the store, so a test can plant content that a save would
  // not produce. The folder comes first because opening an ofstream creates no directories.
  void writeDomain(const std::string& text) {
    createPrivateDirectories(file_.parent_path());
    std::ofstream(file_, std::ios::trunc) << text;
  }
  // Parses the file without the store, so the stored JSON types and entries that are not settings
  // show too. Ill-formed text makes the parse throw, which fails the test.
  Json storedEntries() const {
    std::ifstream stream(file_);
    return Json::parse(stream);
  }

  // The messages logged so far.
  std::vector<std::string> logged() const { return log_->messages(); }

  // Members are initialised in this order and each builds on earlier ones: file_ needs temp_, and
  // store_ needs file_ and log_.
  testing::TempDir temp_;
  fs::path file_ = temp_ / "Preferences" / "suite.json";
  std::shared_ptr<testing::CapturingLogSink> log_ = std::make_shared<testing::CapturingLogSink>();
  SettingsStore store_{UserDefaults(file_), Logger("test", "SettingsStore", log_)};
};

TEST_F(SettingsStoreTest, AnEmptyDomainLoadsTheDefaults) { EXPECT_EQ(store_.load(), kDefaults); }

TEST_F(SettingsStoreTest, EachEntryFallsBackToItsDefaultOnItsOwn) {
  struct Case {
    const char* stored;
    DriveSettings expected;
  };
  // Loading converts where it can: 3.9 is cut to 3, true counts as 1 in an integer field, and 0 as
  // false in the boolean one. A string, a nested value or a boolean given as 2 falls back alone:
  // with "7" for evictAfterDays, that field becomes 14 while cacheLimitBytes keeps its 5.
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
  // The first text breaks off inside a key; the last is valid JSON but an array, so it has no
  // named entries to load.
  for (const char* text :
       {R"({"cacheLimitBytes": 5, "evictAfterDa)", "\x00\x01garbage", "[5, 14, 0, false]"}) {
    writeDomain(text);
    EXPECT_EQ(store_.load(), kDefaults) << text;
  }
  // The file still holds the array from the last round. Content that can be read but not used does
  // not stop a save, unlike a file that may not be read at all.
  const DriveSettings saved{1, 2, 3, false};
  store_.save(saved);
  EXPECT_EQ(store_.load(), saved);
}

TEST_F(SettingsStoreTest, SaveThenLoadGivesBackEveryField) {
  // Negative values come back unclamped, and the 64-bit limits would expose a detour through
  // double, which cannot hold 2^63 - 1 exactly.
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
  // The callback touches one field, yet the other three are written back as loaded: "5" turns into
  // the default 10000000000, 3.9 into 3 and 0 into false. Comparing ordered_json also checks key
  // order, so existing keys keep their places and the new one goes last.
  store_.update([](DriveSettings& settings) { settings.uploadLimitBytesPerSecond = 64'000; });
  EXPECT_EQ(storedEntries(), Json::parse(R"({"cacheLimitBytes": 10000000000,
      "evictAfterDays": 3, "launchAtLogin": false, "uploadLimitBytesPerSecond": 64000})"));
}

TEST_F(SettingsStoreTest, AnUpdateThatThrowsWritesNothing) {
  store_.save({1, 2, 3, true});
  // The field is changed before the throw, so a store that wrote partly changed settings would be
  // caught by the load below.
  EXPECT_THROW(store_.update([](DriveSettings& settings) {
    settings.cacheLimitBytes = 99;
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(store_.load(), (DriveSettings{1, 2, 3, true}));
}

TEST_F(SettingsStoreTest, AnUnwritableDomainFailsTheSaveVisibly) {
  // A regular file stands where the parent folder should be, so no folder can be made there. This
  // fails for root as well, whom permission bits would not stop.
  std::ofstream(temp_ / "file") << "x";
  SettingsStore blocked{UserDefaults(temp_ / "file" / "suite.json"),
                        Logger("test", "SettingsStore", log_)};
  EXPECT_THROW(blocked.save({1, 2, 3, false}), fs::filesystem_error);
  EXPECT_THROW(blocked.update([](DriveSettings& settings) { settings.evictAfterDays = 1; }),
               fs::filesystem_error);
  EXPECT_EQ(blocked.load(), kDefaults);
  // One message for each call, in order: the failed update is logged as a save, and the load
  // reports its failure only here because it returns defaults instead of throwing.
  EXPECT_THAT(logged(),
              ElementsAre(HasSubstr("cannot save settings"), HasSubstr("cannot save settings"),
                          HasSubstr("cannot load settings")));
}

TEST_F(SettingsStoreTest, ASettingsFileThatMayNotBeReadIsLeftAsItIsAndReported) {
  struct Case {
    const char* what;
    // A function, not a ready-made object, because each case can be set up only after the folder
    // has been emptied for it.
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", file_); }, "symbolic links"},
      {"a folder", [&] { fs::create_directory(file_); }, "not a regular file"},
      {"an oversized file",
       [&] { std::ofstream(file_) << R"({"other": ")" << std::string(1'000'000, 'x') << R"("})"; },
       "larger than"},
  };
  for (const Case& c : cases) {
    fs::remove_all(file_.parent_path());
    createPrivateDirectories(file_.parent_path());
    c.make();
    // symlink_status looks at the link itself and not at its target, so the comparison at the end
    // notices a link that was replaced or written through as a file. The size is taken for regular
    // files only.
    const fs::file_type type = fs::symlink_status(file_).type();
    const std::uintmax_t size = type == fs::file_type::regular ? fs::file_size(file_) : 0;
    // The sink keeps the messages of earlier cases, so this count marks where those of the current
    // case begin.
    const std::size_t logged_before = logged().size();

    EXPECT_EQ(store_.load(), kDefaults) << c.what;  // and it does not block
    EXPECT_THROW(store_.save({1, 2, 3, false}), fs::filesystem_error) << c.what;

    // Each call of logged() returns a new vector, so one copy is kept for both iterators to point
    // into.
    const std::vector<std::string> all = logged();
    EXPECT_THAT(std::vector<std::string>(all.begin() + logged_before, all.end()),
                ElementsAre(AllOf(HasSubstr("cannot load settings"), HasSubstr(c.reason)),
                            AllOf(HasSubstr("cannot save settings"), HasSubstr(c.reason))))
        << c.what;
    EXPECT_EQ(fs::symlink_status(file_).type(), type) << c.what;
    if (type == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(file_), size) << c.what;
    }
  }
}

TEST_F(SettingsStoreTest, WhatAnotherUserPutsAtTheSettingsFileNeitherBlocksNorIsWritten) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  // Settings kept in a folder every user may write to; the other user puts a FIFO, a link to an
  // endless device or a huge file where the settings file should be.
  const fs::path shared = testing::makeSharedFolder(temp_, "shared");
  const fs::path file = shared / "suite.json";
  SettingsStore victim{UserDefaults(file), Logger("test", "SettingsStore", log_)};
  const std::string target = "'" + file.string() + "'";
  for (const std::string& attack : {"mkfifo -m 0666 " + target, "ln -s /dev/zero " + target,
                                    "head -c 2000000 /dev/zero | tr '\\0' ' ' > " + target}) {
    // The rm clears what the previous round left. The file is made under the other user's id, and
    // a failure of either step gives a non-zero status.
    ASSERT_EQ(testing::runShellAsOtherUser("rm -f " + target + " && " + attack), 0) << attack;
    const fs::file_type type = fs::symlink_status(file).type();
    EXPECT_EQ(victim.load(), kDefaults) << attack;
    EXPECT_THROW(victim.save({1, 2, 3, false}), fs::filesystem_error) << attack;
    EXPECT_EQ(fs::symlink_status(file).type(), type) << attack;
  }
  // The last round left a file of 2,000,000 spaces, which must keep its size. The refused saves
  // must leave no lock file in the shared folder either.
  EXPECT_EQ(fs::file_size(file), 2'000'000u);
  EXPECT_FALSE(fs::exists(shared / "suite.json.lock"));
}

TEST_F(SettingsStoreTest, AFileTheUserCannotReadIsNeverOverwritten) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  // The user's settings folder holds a file the user may not read, as one left by a run with
  // another user's rights would be; the user's own process saves.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0711), 0);
  writeDomain(R"({"someoneElse": "kept", "cacheLimitBytes": 5})");
  ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
  // Owning the folder, the other user could create files in it and rename a new one over the
  // unreadable file. File permissions alone would therefore not prevent the overwrite; the store
  // itself has to refuse.
  ASSERT_EQ(::chown(file_.parent_path().c_str(), testing::kOtherUserId, testing::kOtherGroupId), 0);
  const Json before = storedEntries();

  // The tool exits with 1 when the save throws and with 2 on wrong arguments, so 1 shows that the
  // save was really tried.
  EXPECT_EQ(testing::runAsOtherUser(SETTINGS_TOOL, {file_.string(), "save", "1", "2", "3", "0"}),
            1);
  EXPECT_EQ(storedEntries(), before);
}

TEST_F(SettingsStoreTest, ALinkAtTheLockFileFailsTheSaveVisibly) {
  store_.save({1, 2, 3, false});
  const fs::path lock = file_.string() + ".lock";
  // The first save left a real lock file, which has to go before a link can take its name. The
  // link's target does not exist, so opening the lock through it could create "elsewhere"; the
  // last check shows that this did not happen.
  fs::remove(lock);
  fs::create_symlink(temp_ / "elsewhere", lock);

  try {
    store_.save({4, 5, 6, true});
    ADD_FAILURE() << "a save through a linked lock file";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), lock);
    EXPECT_EQ(error.code().value(), ELOOP);
  }
  EXPECT_THAT(logged(), ElementsAre(AllOf(HasSubstr("cannot save settings"), HasSubstr("lock file"),
                                          HasSubstr(lock.string()))));
  EXPECT_EQ(store_.load(), (DriveSettings{1, 2, 3, false}));
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere"));
}

TEST_F(SettingsStoreTest, TheNextSaveRemovesTheTemporaryFilesOfKilledSaves) {
  store_.save(kDefaults);
  const fs::path folder = file_.parent_path();
  // Counts by the leading dot and the trailing one, so neither suite.json nor suite.json.lock is
  // included.
  auto temporaryFiles = [&] {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(".suite.json.")) ++count;
    }
    return count;
  };
  // Kill a saving process in the middle of a save: as soon as a temporary file shows. (A saver
  // that starts cleans up after the one killed before it, so one stale file is all there is.)
  constexpr int kMaxKills = 500;
  int kills = 0;
  // A saver may finish its save between the sighting and the kill and leave nothing behind, so the
  // loop starts another until a file stays, at most 500 times.
  while (temporaryFiles() == 0 && kills < kMaxKills) {
    testing::ChildProcess saver(SETTINGS_TOOL, {file_.string(), "save-forever"});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (temporaryFiles() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    ++kills;
  }  // the saver is killed and reaped here
  ASSERT_GE(temporaryFiles(), 1) << "no save was caught in the middle in " << kills << " kills";
  // Parsing throws on half-written text, so this line itself checks that the kill did not tear the
  // settings file.
  const Json torn_free = storedEntries();  // still one whole version

  store_.save({7, 8, 9, false});

  EXPECT_EQ(temporaryFiles(), 0);
  EXPECT_EQ(store_.load(), (DriveSettings{7, 8, 9, false}));
  EXPECT_TRUE(torn_free.is_object());
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesFromTwoProcessesAreAllKept) {
  constexpr int kRounds = 150;
  store_.save(DriveSettings{0, 14, 0, true});
  {
    testing::ChildProcess cache(SETTINGS_UPDATER,
                                {file_.string(), "cacheLimitBytes", std::to_string(kRounds)});
    testing::ChildProcess upload(
        SETTINGS_UPDATER, {file_.string(), "uploadLimitBytesPerSecond", std::to_string(kRounds)});
    // A second process on the same field, so updates lost within one field show as well as those
    // lost between two fields.
    testing::ChildProcess upload_again(
        SETTINGS_UPDATER, {file_.string(), "uploadLimitBytesPerSecond", std::to_string(kRounds)});
    ASSERT_EQ(cache.wait(), 0);
    ASSERT_EQ(upload.wait(), 0);
    ASSERT_EQ(upload_again.wait(), 0);
  }
  // 150 from the first process and 2 * 150 = 300 from the other two. Had one update loaded before
  // another's save and saved after it, a count would be lower.
  EXPECT_EQ(store_.load(), (DriveSettings{kRounds, 14, 2 * kRounds, true}));
}

TEST(SettingsStoreSuite, TheProductsGroupSharesTheGroupsDefaults) {
  testing::TempDir temp;
  testing::ScopedEnvironment environment;
  // Set before any store is made, so that the files land in the temporary folder and not among the
  // real user's settings.
  environment.set("XDG_DATA_HOME", temp.path().string());
  const std::string group_id(DriveIdentifiers::appGroupID);

  SettingsStore by_suite(group_id);
  SettingsStore by_group(*AppGroup(group_id).userDefaults());
  EXPECT_EQ(by_suite.defaults().file(), by_group.defaults().file());
  by_suite.save({1, 2, 3, false});
  EXPECT_EQ(by_group.load(), (DriveSettings{1, 2, 3, false}));

  // This name is not the group's and leads to standard.json, so the values just saved for the
  // group do not show here.
  SettingsStore other("some.other.suite");
  EXPECT_EQ(other.defaults().file(), temp / "quillbox" / "Preferences" / "standard.json");
  EXPECT_EQ(other.load(), kDefaults);
}

}  // namespace
}  // namespace varnel
