/*
 * Tests four functions that treat an existing folder differently. createPrivateDirectories makes
 * what is missing and leaves the rest alone; isPrivateDirectory only answers yes or no;
 * ensurePrivateDirectories makes and checks each folder from a given top down;
 * makeDirectoryPrivate also tightens a folder of the user's own, unless others could have written
 * into it. The functions that make folders report failure as a filesystem_error, and the tests
 * check its code and often its path and reason.
 */
#include "Varnel/platform/os/private_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "tests/support/file_mode.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Runs the test under the common umask, so that the modes below do not depend on the caller's.
class PrivateDirectory : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the destructor puts the caller's value back for the
  // tests that follow.
  PrivateDirectory() : savedUmask_(::umask(022)) {}
  ~PrivateDirectory() override { ::umask(savedUmask_); }

  testing::TempDir temp_;

 private:
  mode_t savedUmask_;
};

TEST_F(PrivateDirectory, MakesEveryMissingFolderOwnerOnly) {
  fs::path deep = temp_ / "a" / "b" / "c";
  createPrivateDirectories(deep);
  // The folders in between are checked too, since a deep folder made private below an open parent
  // would be easy to miss.
  for (const fs::path& folder : {temp_ / "a", temp_ / "a" / "b", deep}) {
    EXPECT_EQ(testing::fileMode(folder), 0700) << folder;
  }
}

TEST_F(PrivateDirectory, LeavesExistingFoldersAsTheyAre) {
  fs::path shared = temp_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  fs::path linked = temp_ / "linked";
  fs::create_directory_symlink(shared, linked);

  createPrivateDirectories(shared);
  // Here a link on the way is followed, and inner is made in the folder it points to.
  // ensurePrivateDirectories refuses such a link.
  createPrivateDirectories(linked / "inner");

  EXPECT_EQ(testing::fileMode(shared), 0755);
  EXPECT_TRUE(fs::is_directory(shared / "inner"));
}

TEST_F(PrivateDirectory, AFileInTheWayFailsNamingTheFolder) {
  std::ofstream(temp_ / "file") << "x";
  struct Case {
    fs::path folder;
    int error;
  };
  // A file at the path itself gives EEXIST, a file in place of a parent gives ENOTDIR. In both
  // cases the error names the folder that was asked for and not the file in the way.
  const Case cases[] = {
      {temp_ / "file", EEXIST},
      {temp_ / "file" / "below", ENOTDIR},
  };
  for (const Case& c : cases) {
    try {
      createPrivateDirectories(c.folder);
      ADD_FAILURE() << "no error for " << c.folder;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << c.folder;
      EXPECT_EQ(error.path1(), c.folder);
    }
  }
}

TEST_F(PrivateDirectory, TrustsOnlyARealOwnerOnlyFolderOfThisUser) {
  fs::path good = temp_ / "good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  struct Case {
    const char* name;
    mode_t mode;
    bool trusted;
  };
  // Only the bits for group and others count, mode & 077: 0500 leaves 0 and passes, 0750 leaves
  // 050 and 0701 leaves 01, so both fail. The owner's own bits do not matter.
  const Case folders[] = {{"private", 0700, true},
                          {"owner-read-only", 0500, true},
                          {"group-readable", 0750, false},
                          {"others-searchable", 0701, false}};
  for (const Case& c : folders) {
    fs::path folder = temp_ / c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    EXPECT_EQ(isPrivateDirectory(folder), c.trusted) << c.name;
  }
  // The link's target would pass by itself, so the answer below is about the link.
  fs::create_directory_symlink(good, temp_ / "link");
  std::ofstream(temp_ / "file") << "x";
  EXPECT_FALSE(isPrivateDirectory(temp_ / "link"));
  EXPECT_FALSE(isPrivateDirectory(temp_ / "file"));
  EXPECT_FALSE(isPrivateDirectory(temp_ / "missing"));
}

TEST_F(PrivateDirectory, DistrustsAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  fs::path foreign = temp_ / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(isPrivateDirectory(foreign));
}

TEST_F(PrivateDirectory, EnsureMakesWhatIsMissingAndChecksWhatIsThereFromTheTopDown) {
  const fs::path top = temp_ / "top";
  const fs::path deep = top / "a" / "b";
  ensurePrivateDirectories(deep, top);
  for (const fs::path& folder : {top, top / "a", deep}) {
    EXPECT_EQ(testing::fileMode(folder), 0700) << folder;
  }
  ensurePrivateDirectories(deep, top);  // all there and private: nothing to do

  struct Case {
    const char* what;
    std::function<void()> spoil;
    fs::path named;
    int error;
    const char* reason;
  };
  const fs::path elsewhere = temp_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // Each case spoils one level of top/a/b and lists the folder the error has to name. The empty
  // reason of the last case matches any text, so there only the path and the code count.
  const Case cases[] = {
      {"the top open to others", [&] { ::chmod(top.c_str(), 0755); }, top, EPERM,
       "open to group or others"},
      {"a middle folder group-writable", [&] { ::chmod((top / "a").c_str(), 0770); }, top / "a",
       EPERM, "open to group or others"},
      {"the last a symbolic link",
       [&] {
         fs::remove(deep);
         fs::create_directory_symlink(elsewhere, deep);
       },
       deep, EPERM, "symbolic link"},
      {"a file in the way",
       [&] {
         fs::remove_all(top / "a");
         std::ofstream(top / "a") << "x";
       },
       top / "a", EEXIST, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh tree, because the one before left it spoiled. remove_all
    // deletes a symbolic link without touching its target.
    fs::remove_all(top);
    ensurePrivateDirectories(deep, top);
    c.spoil();
    try {
      ensurePrivateDirectories(deep, top);
      ADD_FAILURE() << "no error for " << c.what;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.path1(), c.named) << c.what;
      EXPECT_EQ(error.code().value(), c.error) << c.what;
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason)) << c.what;
    }
  }
  // The link case pointed here; nothing may have been made through it.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(PrivateDirectory, EnsureNeitherMakesNorChecksAboveTheTop) {
  const fs::path open = temp_ / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // open has mode 0755, which would be refused at or below the top. Above the top it is neither an
  // error nor changed.
  ensurePrivateDirectories(open / "top" / "below", open / "top");
  EXPECT_EQ(testing::fileMode(open), 0755);

  try {
    // The folder may be the top itself. Its parent is missing and lies above the top, so it is not
    // made and the call fails with ENOENT.
    ensurePrivateDirectories(temp_ / "missing" / "top", temp_ / "missing" / "top");
    ADD_FAILURE() << "a folder made in a missing folder";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(temp_ / "missing"));
}

TEST_F(PrivateDirectory, EnsureRefusesAFolderThatAnotherUserPrepared) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  const fs::path shared = testing::makeSharedFolder(temp_, "shared");
  const fs::path theirs = shared / "app";
  // The mode is already 0700, so only the owner can be the reason for the refusal.
  ASSERT_EQ(testing::runShellAsOtherUser("mkdir -m 0700 '" + theirs.string() + "'"), 0);

  try {
    ensurePrivateDirectories(theirs / "data", theirs);
    ADD_FAILURE() << "a folder of another user trusted";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.path1(), theirs);
    EXPECT_EQ(error.code().value(), EPERM);
    EXPECT_THAT(error.what(), ::testing::HasSubstr("owned by uid 65534"));
  }
  // The check of theirs comes before data is made, so nothing may be left inside.
  EXPECT_TRUE(fs::is_empty(theirs));
}

TEST_F(PrivateDirectory, MakePrivateMakesAMissingFolderAndTightensTheUsersOwnReadableOne) {
  const fs::path made = temp_ / "a" / "b";
  makeDirectoryPrivate(made);
  EXPECT_EQ(testing::fileMode(temp_ / "a"), 0700);
  EXPECT_EQ(testing::fileMode(made), 0700);

  // None of these modes lets group or others write, so each folder may be kept and tightened to
  // mode & 0700. 0755 and 0711 become 0700, while 0500 stays 0500: the owner gets no bits that
  // were not there.
  for (mode_t mode : {0755, 0750, 0711, 0705, 0500}) {
    // The number is written in decimal, so 0755 gives the name mode-493.
    const fs::path folder = temp_ / ("mode-" + std::to_string(mode));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder / "kept") << "x";
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    makeDirectoryPrivate(folder);
    EXPECT_EQ(testing::fileMode(folder), mode & 0700) << std::oct << mode;
    // Gives the owner the write bit back, without which an ordinary user could not delete the file
    // in the 0500 folder afterwards.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_TRUE(fs::exists(folder / "kept"));
  }
}

TEST_F(PrivateDirectory, MakePrivateRefusesAndLeavesWhatOthersCouldHaveWrittenInto) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    int error;
    const char* reason;
  };
  const fs::path elsewhere = temp_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  // Taking the write bits away now would not undo what others may already have put there, so such
  // a folder is refused and not tightened. The sticky bit changes nothing about that, since it
  // limits deleting and not adding.
  const Case cases[] = {
      {"group-writable",
       [](const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0770);
       },
       EPERM, "open to writing by group or others"},
      {"writable by all, sticky",
       [](const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 01777);
       },
       EPERM, "open to writing by group or others"},
      {"a link to a folder", [&](const fs::path& f) { fs::create_directory_symlink(elsewhere, f); },
       EPERM, "symbolic link"},
      {"a link to nowhere yet",
       [&](const fs::path& f) { fs::create_directory_symlink(temp_ / "later", f); }, EPERM,
       "symbolic link"},
      {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, EEXIST, ""},
  };
  for (const Case& c : cases) {
    const fs::path folder = temp_ / "folder";
    fs::remove_all(folder);
    c.plant(folder);
    // A refusal must not leave the folder half changed, so the mode is compared before and after.
    const mode_t before = testing::fileMode(folder);
    try {
      makeDirectoryPrivate(folder);
      ADD_FAILURE() << "no error for " << c.what;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.path1(), folder) << c.what;
      EXPECT_EQ(error.code().value(), c.error) << c.what;
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.reason)) << c.what;
    }
    EXPECT_EQ(testing::fileMode(folder), before) << c.what;
  }
  // Had the link been followed, this folder would now be 0700, and the one named by the dangling
  // link would exist.
  EXPECT_EQ(testing::fileMode(elsewhere), 0755);
  EXPECT_FALSE(fs::exists(temp_ / "later"));
}

TEST_F(PrivateDirectory, MakePrivateRefusesAFolderThatAnotherUserPrepared) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  const fs::path shared = testing::makeSharedFolder(temp_, "shared");
  // Includes modes that would be fine for a folder of one's own. For 0777 the write bits would be
  // a reason too, but the owner is the one reported.
  for (const char* mode : {"0700", "0755", "0777"}) {
    const fs::path theirs = shared / (std::string("theirs-") + mode);
    ASSERT_EQ(testing::runShellAsOtherUser(std::string("mkdir -m ") + mode + " '" +
                                           theirs.string() + "'"),
              0);
    const mode_t before = testing::fileMode(theirs);
    try {
      makeDirectoryPrivate(theirs);
      ADD_FAILURE() << "a folder of another user trusted, mode " << mode;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code().value(), EPERM);
      EXPECT_THAT(error.what(), ::testing::HasSubstr("owned by uid 65534"));
    }
    EXPECT_EQ(testing::fileMode(theirs), before) << mode;
  }
}

}  // namespace
}  // namespace varnel
