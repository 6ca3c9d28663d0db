#include "Varnel/platform/os/private_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Runs the test under the common umask, so that the modes below do not depend on the caller's.
class PrivateDirectory : public ::testing::Test {
 protected:
  PrivateDirectory() : saved_umask_(::umask(022)) {}
  ~PrivateDirectory() override { ::umask(saved_umask_); }

  testing::TempDir temp_;

 private:
  mode_t saved_umask_;
};

TEST_F(PrivateDirectory, MakesEveryMissingFolderOwnerOnly) {
  fs::path deep = temp_ / "a" / "b" / "c";
  createPrivateDirectories(deep);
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

}  // namespace
}  // namespace varnel
