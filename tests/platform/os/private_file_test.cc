/*
 * Checks that a private file is made only where nothing is there yet, and that the return value
 * says whether this call made it.
 */
#include "Varnel/platform/os/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFile, AMissingFileIsMadeEmptyAndOwnerOnlyWhateverTheUmask) {
  testing::TempDir temp;
  // With a umask of 0 no bit is masked away, so the 0600 checked below comes from the function
  // itself. The old value is put back before the checks.
  mode_t saved = ::umask(0);
  bool created = createPrivateFileIfMissing(temp / "state.sqlite");
  ::umask(saved);
  EXPECT_TRUE(created);
  EXPECT_EQ(testing::fileMode(temp / "state.sqlite"), 0600);
  EXPECT_EQ(fs::file_size(temp / "state.sqlite"), 0u);
}

TEST(PrivateFile, WhatIsThereAlreadyIsLeftAsItIs) {
  testing::TempDir temp;
  std::ofstream(temp / "wide") << "kept";
  fs::permissions(temp / "wide", fs::perms(0644));
  // The target does not exist, yet the link itself counts as something already there.
  fs::create_symlink(temp / "elsewhere", temp / "link");

  EXPECT_FALSE(createPrivateFileIfMissing(temp / "wide"));
  EXPECT_EQ(testing::fileMode(temp / "wide"), 0644);
  EXPECT_EQ(fs::file_size(temp / "wide"), 4u);
  EXPECT_FALSE(createPrivateFileIfMissing(temp / "link"));
  EXPECT_FALSE(fs::exists(temp / "elsewhere"));  // a link is not followed to make its target
  // A missing parent folder also gives false; it is neither made nor reported by an exception.
  EXPECT_FALSE(createPrivateFileIfMissing(temp / "missing" / "state.sqlite"));
}

}  // namespace
}  // namespace varnel
