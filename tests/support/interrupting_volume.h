// tests/support/interrupting_volume.h
//
// A test fixture that mounts, for each test, the FUSE file system of
// tests/filesystem/staging_test_fs.cc on a fresh folder: one file, `mountPoint_ / "file"`, whose
// every read and write moves at most 1,000 bytes and every third one is answered EINTR, as a slow
// network volume might. It is unmounted after the test. A suite that uses it builds that program
// and defines STAGING_TEST_FS_PATH as its path. Tests are skipped where mounting cannot work (not
// root, no /dev/fuse).

#ifndef TESTS_SUPPORT_INTERRUPTING_VOLUME_H_
#define TESTS_SUPPORT_INTERRUPTING_VOLUME_H_

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace varnel::testing {

class InterruptingVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    std::filesystem::create_directory(mountPoint_);
    ChildProcess mounter(STAGING_TEST_FS_PATH, {mountPoint_.string()});
    ASSERT_EQ(mounter.wait(), 0) << "could not mount the test file system";
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }

  TempDir temp_;
  std::filesystem::path mountPoint_ = temp_ / "mnt";
  bool mounted_ = false;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_INTERRUPTING_VOLUME_H_
