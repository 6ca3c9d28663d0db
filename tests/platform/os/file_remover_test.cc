/*
 * Checks a remover that takes a file's name away at once and leaves the release of the file to a
 * worker. The tests follow the release through the process's own open descriptors, where a removed
 * file shows up as long as it is held. That count must fall to zero, either soon after the removal
 * or by the time the remover is destroyed.
 */
#include "Varnel/platform/os/file_remover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// How many descriptors of this process still hold a removed file of `folder`.
int heldRemovedFiles(const fs::path& folder) {
  int held = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between being listed and being read, for instance by the worker.
    // The error is taken here instead of thrown, and the empty target then matches nothing.
    std::error_code gone;
    const std::string target = fs::read_symlink(entry.path(), gone).string();
    // Linux shows a descriptor's file that has lost its name as the old path followed by "
    // (deleted)".
    if (target.starts_with(folder.string()) && target.ends_with(" (deleted)")) ++held;
  }
  return held;
}

void writeFile(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(FileRemover, TheNameGoesAtOnceAndTheFileIsReleasedByTheWorker) {
  testing::TempDir temp;
  FileRemover remover;
  writeFile(temp / "snapshot", 4 << 20);
  EXPECT_TRUE(remover.remove(temp / "snapshot"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "snapshot")));
  EXPECT_TRUE(testing::eventually([&] { return heldRemovedFiles(temp.path()) == 0; }));
}

TEST(FileRemover, RemovesOnlyTheNameItIsGiven) {
  testing::TempDir temp;
  FileRemover remover;
  writeFile(temp / "elsewhere", 10);
  fs::create_symlink(temp / "elsewhere", temp / "link");
  ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
  fs::create_directory(temp / "folder");

  EXPECT_TRUE(remover.remove(temp / "link"));  // the link, not what it points to
  EXPECT_EQ(fs::file_size(temp / "elsewhere"), 10u);
  EXPECT_TRUE(remover.remove(temp / "pipe"));  // without waiting for a writer
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "pipe")));

  errno = 0;
  EXPECT_FALSE(remover.remove(temp / "missing"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(remover.remove(temp / "folder"));
  EXPECT_TRUE(fs::is_directory(temp / "folder"));
}

TEST(FileRemover, WhatTheWorkerHasNotReleasedIsReleasedWhenTheRemoverGoes) {
  testing::TempDir temp;
  {
    FileRemover remover;
    for (int i = 0; i < 50; ++i) {
      writeFile(temp / std::to_string(i), 1000);
      EXPECT_TRUE(remover.remove(temp / std::to_string(i)));
    }
  }
  // There is no polling here: the remover's destructor must have released all 50 files before the
  // block ends.
  EXPECT_EQ(heldRemovedFiles(temp.path()), 0);
}

}  // namespace
}  // namespace varnel
