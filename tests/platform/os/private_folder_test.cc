/*
 * Tests a folder that is checked once when it is opened and then used by entry name. Opening
 * demands a real folder of this user that is closed to others; reading and removing then accept
 * only regular files directly in it, and answer with nullopt or false for anything else.
 */
#include "Varnel/platform/os/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFolder, OpensOnlyAFolderOfTheUsersOwnClosedToOthers) {
  testing::TempDir dir;
  fs::create_directory(dir / "private");
  fs::permissions(dir / "private", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(dir / "readable");
  fs::permissions(dir / "readable", fs::perms::owner_all | fs::perms::group_read,
                  fs::perm_options::replace);
  fs::create_directory_symlink(dir / "private", dir / "link");
  std::ofstream(dir / "file") << "x";

  EXPECT_TRUE(PrivateFolder::open(dir / "private"));
  for (const char* name : {"readable", "link", "file", "missing"}) {
    EXPECT_FALSE(PrivateFolder::open(dir / name)) << name;
  }
  if (testing::canRunAsOtherUser()) {
    // The mode stays private, so the owner alone decides. This comes last because it spoils the
    // folder for the checks above.
    ASSERT_EQ(::chown((dir / "private").c_str(), testing::kOtherUserId, testing::kOtherGroupId), 0);
    EXPECT_FALSE(PrivateFolder::open(dir / "private"));
  }
}

TEST(PrivateFolder, ReadsAndRemovesOnlyRegularFilesWithoutFollowingLinks) {
  testing::TempDir dir;
  std::ofstream(dir / "outside") << "outside";
  fs::path folder = dir / "queue";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(folder / "file") << "12345";
  fs::create_symlink(dir / "outside", folder / "link");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder / "sub");
  std::ofstream(folder / "sub" / "inner") << "inner";

  std::optional<PrivateFolder> opened = PrivateFolder::open(folder);
  ASSERT_TRUE(opened);
  std::vector<std::string> names = opened->entryNames();
  // The file system gives the names in no fixed order. All kinds of entries are listed, but not
  // inner, which lies one level down.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "file", "link", "sub"}));

  EXPECT_EQ(opened->readRegularFile("file", 5), "12345");
  // The file has five bytes: a limit of 5 gives all of it, a limit of 4 gives nothing, not the
  // first four.
  EXPECT_EQ(opened->readRegularFile("file", 4), std::nullopt);
  // The limit of 1 MiB is far above these entries, so their kind is what rules them out.
  for (const char* name : {"link", "fifo", "sub", "missing"}) {
    EXPECT_EQ(opened->readRegularFile(name, 1 << 20), std::nullopt) << name;
    EXPECT_FALSE(opened->removeRegularFile(name)) << name;
  }
  EXPECT_TRUE(opened->removeRegularFile("file"));
  EXPECT_FALSE(fs::exists(folder / "file"));
  EXPECT_TRUE(fs::is_symlink(folder / "link"));
  EXPECT_TRUE(fs::exists(folder / "fifo"));
  EXPECT_TRUE(fs::exists(folder / "sub" / "inner"));
  // Neither reading nor removing link may reach the file it points to.
  EXPECT_TRUE(fs::exists(dir / "outside"));
}

}  // namespace
}  // namespace varnel
