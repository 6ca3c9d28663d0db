/*
 * Checks the small per-user file that remembers mount points, from the choice of its folder to the
 * limit on its entries. Recording and reading go through the file, so the tests look at both the
 * returned list and what lies on disk. They also cover input that must be refused and a symbolic
 * link put in the file's place.
 */
#include "Varnel/environment/mount_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Points = std::vector<std::string>;

TEST(MountHistory, KeepsEachMountPointOnceMostRecentLast) {
  testing::TempDir dir;
  testing::ScopedEnvironment environment;
  // Set before forThisUser looks up the folder, so that the test never touches the real history of
  // the user running it.
  environment.set("XDG_STATE_HOME", (dir / "state").string());
  std::optional<MountHistory> history = MountHistory::forThisUser();
  ASSERT_TRUE(history);
  EXPECT_EQ(history->file(), dir / "state" / "quillbox" / "mount-points");
  EXPECT_EQ(history->mountPoints(), Points{});

  history->record("/home/ann/Quillbox");
  history->record("/media/Quillbox Drive");
  // Recording a known path again moves it to the end instead of adding a second entry.
  history->record("/home/ann/Quillbox");
  EXPECT_EQ(history->mountPoints(), (Points{"/media/Quillbox Drive", "/home/ann/Quillbox"}));
  // The folder holds what names the user's volumes: only the user may look into it.
  struct stat info {};
  ASSERT_EQ(stat((dir / "state" / "quillbox").c_str(), &info), 0);
  // The mask covers the permission bits of the group and of others.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // Entries 0 to maximum + 2 are three too many, so the oldest three go and "/mnt/3" comes first.
  // The two paths recorded earlier have been pushed out before them.
  for (std::size_t i = 0; i < MountHistory::maxMountPoints + 3; ++i) {
    history->record("/mnt/" + std::to_string(i));
  }
  Points points = history->mountPoints();
  ASSERT_EQ(points.size(), MountHistory::maxMountPoints);
  EXPECT_EQ(points.front(), "/mnt/3");
  EXPECT_EQ(points.back(), "/mnt/" + std::to_string(MountHistory::maxMountPoints + 2));
}

TEST(MountHistory, RefusesWhatIsNoMountPointAndReadsOnlyItsOwnFile) {
  testing::TempDir dir;
  MountHistory history(dir / "quillbox" / "mount-points");
  // The length 6 is given for the last value because a view made from the bare literal would end
  // at the NUL and look valid.
  for (std::string_view bad : {std::string_view("relative/path"), std::string_view(""),
                               std::string_view("/two\nlines"), std::string_view("/nul\0x", 6)}) {
    EXPECT_THROW(history.record(bad), std::invalid_argument) << bad;
  }
  // The check comes before any writing, so a refused path does not even create the folder.
  EXPECT_FALSE(fs::exists(dir / "quillbox"));

  // Lines that are no absolute paths are passed over; a link in the file's place is not read.
  fs::create_directories(dir / "quillbox");
  fs::permissions(dir / "quillbox", fs::perms::owner_all);
  std::ofstream(dir / "elsewhere") << "/mnt/a\n";
  std::ofstream(dir / "quillbox" / "mount-points") << "relative\n/mnt/b\n\n";
  EXPECT_EQ(history.mountPoints(), Points{"/mnt/b"});
  fs::remove(dir / "quillbox" / "mount-points");
  fs::create_symlink(dir / "elsewhere", dir / "quillbox" / "mount-points");
  EXPECT_EQ(history.mountPoints(), Points{});
  // Recording replaces the link with a file of its own, never writing through it.
  history.record("/mnt/c");
  EXPECT_EQ(history.mountPoints(), Points{"/mnt/c"});
  EXPECT_FALSE(fs::is_symlink(dir / "quillbox" / "mount-points"));
  std::ifstream elsewhere(dir / "elsewhere");
  // The link's former target still has its old content.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(elsewhere), {}), "/mnt/a\n");
}

}  // namespace
}  // namespace varnel
