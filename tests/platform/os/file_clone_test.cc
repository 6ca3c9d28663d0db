// The copy-on-write clone with its copies behind it, on real file systems: a loop-mounted btrfs
// image (extents shared), the test folder's own file system and tmpfs (copied in the kernel), and
// from tmpfs to another file system (copied through a buffer).

#include "Varnel/platform/os/file_clone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <system_error>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/varied_text.h"

namespace varnel {
namespace {

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::filesystem::path& path, const std::string& content,
           std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | mode) << content;
}

// A file system mounted at a folder of the test for as long as it lives; `mounted()` is false
// (with the reason in `why()`) where it cannot be made here.
class TestVolume {
 public:
  virtual ~TestVolume() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& where() const { return where_; }

 protected:
  explicit TestVolume(std::filesystem::path where) : where_(std::move(where)) {
    std::filesystem::create_directories(where_);
  }
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string why_;
};

class TmpfsVolume final : public TestVolume {
 public:
  explicit TmpfsVolume(std::filesystem::path where) : TestVolume(std::move(where)) {
    mounted_ = ::mount("quillbox-test", where_.c_str(), "tmpfs", 0, "size=32m,mode=0700") == 0;
    if (!mounted_) why_ = std::string("cannot mount tmpfs: ") + std::strerror(errno);
  }
};

// A btrfs image of its own in `folder`, loop-mounted (mkfs.btrfs from btrfs-progs).
class BtrfsVolume final : public TestVolume {
 public:
  explicit BtrfsVolume(const std::filesystem::path& folder) : TestVolume(folder / "mnt") {
    std::filesystem::path image = folder / "btrfs.img";
    { std::ofstream create(image); }
    std::filesystem::resize_file(image, 128 << 20);  // sparse
    std::string quiet = " >/dev/null 2>&1";
    if (std::system(("mkfs.btrfs -q -f '" + image.string() + "'" + quiet).c_str()) != 0) {
      why_ = "mkfs.btrfs is not available (Debian package btrfs-progs)";
      return;
    }
    mounted_ =
        std::system(
            ("mount -o loop '" + image.string() + "' '" + where_.string() + "'" + quiet).c_str()) ==
        0;
    if (!mounted_) why_ = "cannot loop-mount a btrfs image here (needs root and loop devices)";
  }
};

class FileCloneTest : public ::testing::Test {
 protected:
  // Clones `from` into `to` and checks the clone: equal bytes, mode 0600, and unchanged by later
  // writes to the original (overwritten in place, then extended). Returns the method used.
  FileCloneMethod cloneAndCheck(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
    std::string original = testing::variedText(1024 * 1024 + 4096 + 123);
    write(from, original);
    FileCloneMethod method = cloneFile(from, to);
    EXPECT_EQ(contentOf(to), original);
    struct stat status {};
    EXPECT_EQ(::stat(to.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    {
      std::fstream change(from, std::ios::binary | std::ios::in | std::ios::out);
      change.seekp(1000);
      change << "overwritten";
    }
    write(from, "appended", std::ios::app);
    EXPECT_NE(contentOf(from), original);
    EXPECT_EQ(contentOf(to), original);
    return method;
  }

  testing::TempDir temp_;
};

TEST_F(FileCloneTest, ReflinkOnBtrfs) {
  BtrfsVolume volume(temp_.path());
  if (!volume.mounted()) GTEST_SKIP() << volume.why();
  EXPECT_EQ(cloneAndCheck(volume.where() / "staging", volume.where() / "staging.snap-1"),
            FileCloneMethod::reflink);
}

TEST_F(FileCloneTest, KernelCopyOnTheTestFolderAndOnTmpfs) {
  EXPECT_EQ(cloneAndCheck(temp_ / "staging", temp_ / "staging.snap-1"), FileCloneMethod::copyRange);
  TmpfsVolume tmpfs(temp_ / "tmpfs");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why();
  EXPECT_EQ(cloneAndCheck(tmpfs.where() / "staging", tmpfs.where() / "staging.snap-1"),
            FileCloneMethod::copyRange);
}

TEST_F(FileCloneTest, BufferedCopyAcrossFileSystems) {
  TmpfsVolume tmpfs(temp_ / "tmpfs");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why();
  EXPECT_EQ(cloneAndCheck(tmpfs.where() / "staging", temp_ / "staging.snap-1"),
            FileCloneMethod::readWrite);
}

TEST_F(FileCloneTest, EmptyFile) {
  write(temp_ / "empty", "");
  cloneFile(temp_ / "empty", temp_ / "empty.snap-1");
  EXPECT_EQ(std::filesystem::file_size(temp_ / "empty.snap-1"), 0u);
}

TEST_F(FileCloneTest, ASteppedCloneCopiesTheSizeItWasOpenedWithStepByStep) {
  const std::string original = testing::variedText(3 * 1024 * 1024 + 123);
  write(temp_ / "staging", original);
  SteppedFileClone clone(temp_ / "staging", temp_ / "staging.snap-1");
  EXPECT_EQ(clone.size(), static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(clone.copyStep(1024 * 1024), 1024 * 1024);
  // The first bytes are there to be read while the rest is still to come.
  EXPECT_EQ(contentOf(temp_ / "staging.snap-1"), original.substr(0, 1024 * 1024));
  EXPECT_FALSE(clone.done());
  while (!clone.done()) clone.copyStep(1024 * 1024);
  EXPECT_EQ(clone.method(), FileCloneMethod::copyRange);
  EXPECT_FALSE(clone.sourceChanged());
  EXPECT_EQ(contentOf(temp_ / "staging.snap-1"), original);
}

TEST_F(FileCloneTest, ASteppedCloneSeesEveryChangeOfItsSourceMadeWhileItCopies) {
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path&)> change;
  };
  const std::vector<Case> cases{
      {"overwritten in place, same size",
       [](const std::filesystem::path& file) {
         std::fstream change(file, std::ios::binary | std::ios::in | std::ios::out);
         change.seekp(2 * 1024 * 1024);
         change << "overwritten";
       }},
      {"appended", [](const std::filesystem::path& file) { write(file, "more", std::ios::app); }},
      {"cut short",
       [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 10); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path source = temp_ / ("source-" + std::to_string(++n));
    write(source, testing::variedText(3 * 1024 * 1024));
    // An old modification time, so that a write now gives another one however coarse the clock.
    const timespec old[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old, 0), 0);
    SteppedFileClone clone(source, source.string() + ".snap-1");
    clone.copyStep(1024 * 1024);
    EXPECT_FALSE(clone.sourceChanged()) << c.what;
    c.change(source);
    EXPECT_TRUE(clone.sourceChanged()) << c.what;
    while (!clone.done()) clone.copyStep(1024 * 1024);  // a source cut short ends the copy early
    EXPECT_TRUE(clone.sourceChanged()) << c.what;
  }
}

TEST_F(FileCloneTest, RefusesLinksExistingTargetsAndOtherKindsOfFile) {
  write(temp_ / "source", "secret");
  write(temp_ / "taken", "in use");
  std::filesystem::create_symlink(temp_ / "source", temp_ / "link");
  std::filesystem::create_symlink(temp_ / "elsewhere", temp_ / "dangling");
  std::filesystem::create_directory(temp_ / "folder");
  ASSERT_EQ(::mkfifo((temp_ / "fifo").c_str(), 0600), 0);

  struct Case {
    std::filesystem::path from;
    std::filesystem::path to;
    int error;
  };
  for (const Case& c : {
           Case{temp_ / "missing", temp_ / "out1", ENOENT},
           Case{temp_ / "link", temp_ / "out2", ELOOP},
           Case{temp_ / "folder", temp_ / "out3", EINVAL},
           Case{temp_ / "fifo", temp_ / "out4", EINVAL},  // refused without waiting for a writer
           Case{temp_ / "source", temp_ / "taken", EEXIST},
           Case{temp_ / "source", temp_ / "dangling", EEXIST},
       }) {
    try {
      cloneFile(c.from, c.to);
      ADD_FAILURE() << c.from << " -> " << c.to << " was cloned";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error) << c.from << " -> " << c.to;
    }
  }
  // Nothing was written through the refused targets, and no partial file is left.
  EXPECT_EQ(contentOf(temp_ / "taken"), "in use");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "elsewhere"));
  for (const char* out : {"out1", "out2", "out3", "out4"}) {
    EXPECT_FALSE(std::filesystem::exists(temp_ / out)) << out;
  }
}

TEST_F(FileCloneTest, AFullVolumeLeavesNoPartialClone) {
  TmpfsVolume small(temp_ / "small");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  // The source lies elsewhere, so the clone must be written into the 32 MiB volume, which cannot
  // hold it.
  std::filesystem::path big = temp_ / "big";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, 'b');
    for (int i = 0; i < 40; ++i) out << block;
  }
  try {
    cloneFile(big, small.where() / "big.snap-1");
    ADD_FAILURE() << "a clone larger than the volume was made";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOSPC);
  }
  EXPECT_FALSE(std::filesystem::exists(small.where() / "big.snap-1"));
}

}  // namespace
}  // namespace varnel
