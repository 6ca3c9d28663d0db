/*
 * Exercises the container folder on a real file system: where it lies for an identifier, which
 * folders get made with which permissions, and when an existing folder is refused. The fixture
 * points the data folder into a temporary directory and fixes the umask, both process-wide
 * settings that the outcomes depend on. Tests about paths or equality pass a folder directly and
 * touch no disk, while the others prepare or spoil folders and then call ensureDirectories, which
 * must either leave them private or throw an error naming the offending path.
 */
#include "Varnel/store/app_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/store/settings_store.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/other_user.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link is reported as a link and not as the folder it points to. If the
// call fails, the zeroed result has no file type and the callers' checks fail too.
struct stat statOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A container under a fresh data folder, with the common umask.
class AppGroupTest : public ::testing::Test {
 protected:
  // umask returns the previous mask while setting the new one, so one call both saves and replaces
  // it. Under 022 a folder made with mode 0777 comes out as 0755, which the owner-only checks
  // would catch.
  AppGroupTest() : savedUmask_(::umask(022)) {
    environment_.set("XDG_DATA_HOME", (temp_ / "data").string());
  }
  // The mask belongs to the whole process, so later tests would inherit 022 if it were not put
  // back.
  ~AppGroupTest() override { ::umask(savedUmask_); }

  testing::TempDir temp_;
  testing::ScopedEnvironment environment_;

 private:
  mode_t savedUmask_;
};

TEST_F(AppGroupTest, TheProductsGroupsLiveInTheUsersDataFolder) {
  for (std::string_view identifier :
       {DriveIdentifiers::appGroupID, DriveIdentifiers::sharedAppGroupID}) {
    AppGroup group{std::string(identifier)};
    EXPECT_EQ(group.identifier(), identifier);
    EXPECT_EQ(group.containerURL(), temp_ / "data" / "quillbox" / std::string(identifier));
  }
}

// Near misses of a known identifier: another suffix, other letter case, a missing prefix, nothing
// at all, and path steps before or after it. The constructor itself must throw, before any path
// can be used.
TEST_F(AppGroupTest, OtherIdentifiersHaveNoContainer) {
  for (const char* identifier :
       {"4QXRW7LKM2.app.quillbox.other", "4QXRW7LKM2.APP.QUILLBOX", "app.quillbox", "",
        "../4QXRW7LKM2.app.quillbox", "4QXRW7LKM2.app.quillbox/.."}) {
    try {
      AppGroup group{std::string(identifier)};
      ADD_FAILURE() << "a container for " << identifier;
    } catch (const AppGroup::Error& error) {
      EXPECT_EQ(error, AppGroup::Error::containerUnavailable(identifier));
      EXPECT_EQ(error.identifier(), identifier);
    }
  }
}

TEST_F(AppGroupTest, NoDataFolderMeansNoContainer) {
  environment_.unset("XDG_DATA_HOME");
  // HOME goes as well, because by the XDG convention an unset XDG_DATA_HOME falls back to a folder
  // below it.
  environment_.unset("HOME");
  const std::string identifier(DriveIdentifiers::appGroupID);
  try {
    AppGroup group{identifier};
    ADD_FAILURE() << "a container without a data folder";
  } catch (const AppGroup::Error& error) {
    EXPECT_EQ(error.code(), AppGroup::Error::Code::containerUnavailable);
    EXPECT_EQ(error.identifier(), identifier);
  }
}

TEST_F(AppGroupTest, EntriesAreFixedNamesInsideTheContainer) {
  AppGroup group("group", "/container");
  EXPECT_EQ(group.databaseURL(), fs::path("/container/drive.sqlite"));
  EXPECT_EQ(group.chunksDirectory(), fs::path("/container/chunks"));
  EXPECT_EQ(group.stagingDirectory(), fs::path("/container/staging"));
  EXPECT_EQ(group.authLockURL(), fs::path("/container/auth.lock"));
  EXPECT_EQ(group.shareRequestsDirectory(), fs::path("/container/share-requests"));
  EXPECT_EQ(group.secretsDirectory(), fs::path("/container/secrets"));
  // Asking for the paths must not create anything.
  EXPECT_FALSE(fs::exists("/container"));
}

TEST_F(AppGroupTest, EnsureDirectoriesMakesOwnerOnlyFolders) {
  AppGroup group{std::string(DriveIdentifiers::appGroupID)};
  group.ensureDirectories();
  // The data and product folders above the container are missing at first, so they must come out
  // owner-only as well.
  for (const fs::path& folder : {temp_ / "data", temp_ / "data" / "quillbox", group.containerURL(),
                                 group.chunksDirectory(), group.stagingDirectory()}) {
    struct stat info = statOf(folder);
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
    EXPECT_EQ(info.st_mode & 0777, 0700) << folder;
  }
  // These two are not made by ensureDirectories.
  EXPECT_FALSE(fs::exists(group.shareRequestsDirectory()));
  EXPECT_FALSE(fs::exists(group.containerURL() / "refresh"));
}

TEST_F(AppGroupTest, EnsureDirectoriesTwiceChangesNothing) {
  AppGroup group("group", temp_ / "container");
  group.ensureDirectories();
  std::ofstream(group.chunksDirectory() / "chunk") << "cached";
  // Taken after the chunk is written, since adding an entry changes the folder's modification
  // time. A recreated folder would show another inode, and an entry added or removed in it another
  // time.
  const struct stat chunks_before = statOf(group.chunksDirectory());

  group.ensureDirectories();

  const struct stat chunks_after = statOf(group.chunksDirectory());
  EXPECT_EQ(chunks_after.st_ino, chunks_before.st_ino);
  EXPECT_EQ(chunks_after.st_mtim.tv_sec, chunks_before.st_mtim.tv_sec);
  EXPECT_EQ(chunks_after.st_mtim.tv_nsec, chunks_before.st_mtim.tv_nsec);
  EXPECT_TRUE(fs::exists(group.chunksDirectory() / "chunk"));
}

TEST_F(AppGroupTest, AFileNamedChunksStopsBeforeStaging) {
  AppGroup group("group", temp_ / "container");
  // Made with 0700 so that the container itself passes the privacy check and the error can come
  // from the chunks entry alone.
  ASSERT_EQ(::mkdir(group.containerURL().c_str(), 0700), 0);
  std::ofstream(group.chunksDirectory()) << "not a folder";
  try {
    group.ensureDirectories();
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), group.chunksDirectory());
    EXPECT_EQ(error.code().value(), EEXIST);
  }
  EXPECT_FALSE(fs::exists(group.stagingDirectory()));
  EXPECT_TRUE(fs::is_directory(group.containerURL()));
}

TEST_F(AppGroupTest, ValuesAreEqualOnlyForTheSameIdentifierAndFolder) {
  const AppGroup a("one", "/folder");
  const AppGroup same("one", "/folder");
  const AppGroup other_identifier("two", "/folder");
  const AppGroup other_folder("one", "/elsewhere");
  EXPECT_EQ(a, same);
  EXPECT_NE(a, other_identifier);
  EXPECT_NE(a, other_folder);
  std::unordered_set<AppGroup> set{a, same, other_identifier, other_folder};
  // Four values go in and three stay: a and same collapse, which needs their hashes to agree as
  // well as their equality.
  EXPECT_EQ(set.size(), 3u);
}

TEST_F(AppGroupTest, UserDefaultsLiveInTheContainer) {
  AppGroup group{std::string(DriveIdentifiers::appGroupID)};
  std::optional<UserDefaults> defaults = group.userDefaults();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->file(),
            group.containerURL() / "Preferences" / "4QXRW7LKM2.app.quillbox.json");

  // The identifier becomes part of the file name, so this one would lead out of Preferences to
  // container/escape.json; no defaults are given instead.
  EXPECT_FALSE(AppGroup("../escape", temp_ / "container").userDefaults().has_value());
}

// Wrong permissions or a link must be reported with EPERM and the path at fault, not quietly
// repaired. The link's target is a private folder of the same user, so being a link is the only
// reason to refuse it.
TEST_F(AppGroupTest, ExistingFoldersOfTheContainerMustBePrivate) {
  AppGroup group{std::string(DriveIdentifiers::appGroupID)};
  const fs::path product = group.containerURL().parent_path();
  const fs::path elsewhere = temp_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    fs::path named;
  };
  const Case cases[] = {
      {"product folder open to others", [&] { ::chmod(product.c_str(), 0755); }, product},
      {"container group-writable", [&] { ::chmod(group.containerURL().c_str(), 0770); },
       group.containerURL()},
      {"chunks a link to elsewhere",
       [&] {
         fs::remove(group.chunksDirectory());
         fs::create_directory_symlink(elsewhere, group.chunksDirectory());
       },
       group.chunksDirectory()},
      {"staging readable by others", [&] { ::chmod(group.stagingDirectory().c_str(), 0704); },
       group.stagingDirectory()},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh, valid tree, so one spoiled folder cannot cause the next
    // case's error. Removing the tree deletes the link but not its target.
    fs::remove_all(product);
    group.ensureDirectories();
    c.spoil();
    try {
      group.ensureDirectories();
      ADD_FAILURE() << "no error for " << c.what;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.path1(), c.named) << c.what;
      EXPECT_EQ(error.code().value(), EPERM) << c.what;
    }
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(AppGroupTest, AContainerThatAnotherUserPreparedIsRefused) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  // A data folder shared by every user (XDG_DATA_HOME pointing at a folder like /tmp), in which
  // the other user prepared the product folder, a wide-open container and a Preferences link
  // into a folder of their own, before the victim's first start.
  const fs::path shared = testing::makeSharedFolder(temp_, "shared");
  // Must come before the group is made, because the constructor looks up the data folder.
  environment_.set("XDG_DATA_HOME", shared.string());
  const std::string group_id(DriveIdentifiers::appGroupID);
  AppGroup group{group_id};
  const fs::path product = group.containerURL().parent_path();
  const fs::path loot = shared / "loot";
  // The product folder precedes the container in the list because mkdir makes them in order and
  // one lies in the other. The chain returns 0 only if the link was made too.
  ASSERT_EQ(testing::runShellAsOtherUser("umask 0 && mkdir -m 0777 '" + loot.string() + "' '" +
                                         product.string() + "' '" + group.containerURL().string() +
                                         "' && ln -s '" + loot.string() + "' '" +
                                         (group.containerURL() / "Preferences").string() + "'"),
            0);

  // Tries both the direct call and a settings save, which finds the container by itself from the
  // identifier.
  for (auto attempt : std::vector<std::function<void()>>{
           [&] { group.ensureDirectories(); },
           [&] {
             SettingsStore(group_id, Logger("test", "SettingsStore",
                                            std::make_shared<testing::CapturingLogSink>()))
                 .save({1, 2, 3, false});
           },
       }) {
    try {
      attempt();
      ADD_FAILURE() << "the other user's container was used";
    } catch (const fs::filesystem_error& error) {
      // The outermost folder of the other user is named, so the refusal comes before the container
      // inside it is considered.
      EXPECT_EQ(error.path1(), product);
      EXPECT_EQ(error.code().value(), EPERM);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("owned by uid 65534"));
    }
  }
  // A save that followed the planted Preferences link would have left a file here.
  EXPECT_TRUE(fs::is_empty(loot));
  EXPECT_FALSE(fs::exists(group.chunksDirectory()));
}

}  // namespace
}  // namespace varnel
