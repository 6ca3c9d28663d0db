/*
 * Checks how the state of a mount point is reported and how the commands that mount the drive are
 * put together. The fixture tests mount real file systems, which needs root, and they are skipped
 * otherwise. The mapping from kernel type names to states is tested on a table built by hand, so
 * it runs for any user. Command tests compare the argument lists and start nothing.
 */
#include "Varnel/environment/drive_mount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_set>

#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using DriveMount::State;

// A tmpfs mounted on a folder for the life of the object; needs root.
class ScopedTmpfs final {
 public:
  explicit ScopedTmpfs(const std::filesystem::path& where) : where_(where) {
    // The kernel mounts only on a path that exists.
    std::filesystem::create_directories(where_);
    // A constructor cannot use ASSERT to stop the test, so the outcome is kept for the test to
    // check through mounted().
    mounted_ = ::mount("quillbox-test", where_.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~ScopedTmpfs() {
    // MNT_DETACH takes the mount out of the tree even while something still uses it. A failed
    // mount is left alone, since unmounting then could hit another mount at that path.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

class DriveMountStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may rely on being root.
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  // As a fixture member this outlives the mounts, which are locals of the test body, so they are
  // gone before the folder is cleaned up.
  testing::TempDir dir_;
};

TEST_F(DriveMountStateTest, ReportsAnotherFileSystemMountedExactlyAtThePath) {
  // Linux mount tables write a space, a tab and a backslash as octal escapes, for example \040 for
  // the space. A reader of such a table must decode them to find these paths.
  for (const char* name : {"plain", "with space", "tab\tand\\backslash"}) {
    std::filesystem::path where = dir_ / name;
    ScopedTmpfs tmpfs(where);
    ASSERT_TRUE(tmpfs.mounted()) << name;
    EXPECT_EQ(DriveMount::state(where.string()), State::other("tmpfs")) << name;
    // The path is compared as text: a trailing slash already makes it a different path, and a
    // folder inside the mount is no mount point itself.
    EXPECT_EQ(DriveMount::state(where.string() + "/"), State::notMounted()) << name;
    EXPECT_EQ(DriveMount::state((where / "inside").string()), State::notMounted()) << name;
  }
}

TEST_F(DriveMountStateTest, ReportsTheTopmostOfStackedMounts) {
  std::filesystem::path where = dir_ / "stacked";
  ScopedTmpfs lower(where);
  ASSERT_TRUE(lower.mounted());
  // This second mount covers the first at the same path, so the table then holds two entries for
  // it and the later one must win.
  ASSERT_EQ(::mount("quillbox-ramfs", where.c_str(), "ramfs", 0, nullptr), 0);
  EXPECT_EQ(DriveMount::state(where.string()), State::other("ramfs"));
  ::umount2(where.c_str(), MNT_DETACH);
  // The upper mount has to be gone by now, because the destructor of the lower one unmounts a
  // single layer.
  EXPECT_EQ(DriveMount::state(where.string()), State::other("tmpfs"));
}

TEST(DriveMountState, FolderThatIsNoMountPointAndMissingPathAreNotMounted) {
  testing::TempDir dir;
  EXPECT_EQ(DriveMount::state(dir.path().string()), State::notMounted());
  EXPECT_EQ(DriveMount::state((dir / "missing").string()), State::notMounted());
  EXPECT_EQ(DriveMount::state(""), State::notMounted());
}

// The "fuse." and "fuseblk." prefixes are cut off before the name is compared, ignoring case. A
// foreign type is reported without its prefix, so "fuse.sshfs" becomes "sshfs", while a bare
// "fuse" has nothing to cut and stays.
TEST(DriveMountState, MapsKernelTypesToStates) {
  std::vector<MountEntry> table = {
      {"/Volumes/Quillbox", "fuse.Brakken", "src"},
      {"/mnt/upper", "fuse.BRAKKEN", "src"},
      {"/mnt/ssh", "fuse.sshfs", "host:"},
      {"/mnt/plainfuse", "fuse", "x"},
      {"/mnt/fskit", "fuse.myfskit", "src"},
      {"/mnt/block", "fuseblk.brakken", "dev"},
      {"/mnt/raw", "Brakken", "src"},
  };
  struct Case {
    const char* path;
    State expected;
  } cases[] = {
      {"/Volumes/Quillbox", State::mounted()},
      {"/mnt/upper", State::mounted()},
      {"/mnt/ssh", State::other("sshfs")},
      {"/mnt/plainfuse", State::other("fuse")},
      {"/mnt/fskit", State::other("myfskit")},
      {"/mnt/block", State::mounted()},
      {"/mnt/raw", State::mounted()},
      {"/mnt/none", State::notMounted()},
      {"/Volumes/Quillbox/", State::notMounted()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DriveMount::stateIn(table, c.path), c.expected) << c.path;
  }
}

// The whole name has to match: "Brakken2" is refused although it starts with the right letters.
TEST(DriveMountFileSystemType, AcceptsOnlyTheOwnNameInAnyCase) {
  EXPECT_TRUE(DriveMount::isOwnFileSystemType("Brakken"));
  EXPECT_TRUE(DriveMount::isOwnFileSystemType("bRAKKEN"));
  EXPECT_FALSE(DriveMount::isOwnFileSystemType("fskit"));
  EXPECT_FALSE(DriveMount::isOwnFileSystemType("fuse"));
  EXPECT_FALSE(DriveMount::isOwnFileSystemType("Brakken2"));
  EXPECT_FALSE(DriveMount::isOwnFileSystemType(""));
}

TEST(DriveMountState, EqualityAndHashingFollowCaseThenType) {
  std::hash<State> hash;
  EXPECT_EQ(State::other("ext4"), State::other("ext4"));
  EXPECT_NE(State::other("ext4"), State::other("xfs"));
  EXPECT_NE(State::mounted(), State::notMounted());
  EXPECT_EQ(hash(State::other("ext4")), hash(State::other("ext4")));
  // Five values go in and the repeated mounted state is dropped, which leaves four. The type name
  // tells the two other states apart.
  std::unordered_set<State> states = {State::notMounted(), State::mounted(), State::other("a"),
                                      State::other("b"), State::mounted()};
  EXPECT_EQ(states.size(), 4u);
}

// Each argument is an element of its own, so the space in the source path needs no quoting.
TEST(DriveMountCommands, MountArgumentsNameTypeOwnerSourceAndMountPoint) {
  EXPECT_EQ(DriveMount::mountArguments(501, 20, DriveMount::mountSource, "/Volumes/Quillbox"),
            (std::vector<std::string>{"-t", "Brakken", "-o", "uid=501,gid=20", "--no-canonicalize",
                                      "/Library/Application Support/Quillbox/MountSource",
                                      "/Volumes/Quillbox"}));
}

// The command consists of the user switch followed by the mount tool and the usual mount
// arguments. --clear-groups drops the supplementary groups, which would otherwise be inherited
// from the caller.
TEST(DriveMountCommands, UserMountRunsTheMountToolAsTheUser) {
  DriveMount::Command command = DriveMount::userMountCommand(1000, 1001, "/src dir", "/mnt/q");
  EXPECT_EQ(command.executable, "/usr/bin/setpriv");
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"--reuid", "1000", "--regid", "1001", "--clear-groups",
                                      "/usr/bin/mount", "-t", "Brakken", "-o", "uid=1000,gid=1001",
                                      "--no-canonicalize", "/src dir", "/mnt/q"}));
  // This is the largest 32-bit user id; formatted as a signed number it would read "-1".
  EXPECT_EQ(DriveMount::userMountCommand(4294967295u, 0, "s", "m").arguments[1], "4294967295");

  DriveMount::Command moved = DriveMount::userMountCommand(7, 8, "s", "m", "/opt/sp", "/opt/mnt");
  EXPECT_EQ(moved.executable, "/opt/sp");
  // Index 5 follows two option pairs and --clear-groups, so it is the place of the mount tool.
  EXPECT_EQ(moved.arguments[5], "/opt/mnt");
  EXPECT_EQ(moved.arguments.size(), command.arguments.size());
}

}  // namespace
}  // namespace varnel
