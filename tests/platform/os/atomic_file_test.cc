/*
 * Checks that a file is replaced as a whole: readers get the old or the new contents, and a failed
 * replace leaves the target as it was. Replacing goes through temporary files beside the target,
 * so the tests also list the folder to see that none remain, and that the clean-up of leftovers
 * spares other entries.
 */
#include "Varnel/platform/os/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

std::vector<fs::path> entriesOf(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  return entries;
}

TEST(AtomicFile, ReplacesTheContentsAndLeavesNothingElse) {
  testing::TempDir temp;
  fs::path file = temp / "settings.json";
  std::ofstream(file) << "old contents that are longer";
  replaceFileAtomically(file, "new");
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(entriesOf(temp.path()), std::vector<fs::path>{file});
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The old file was created with the default permissions, so the mode checked here comes from the
  // replacement.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST(AtomicFile, AFailedReplaceKeepsTheTargetAndCleansUp) {
  testing::TempDir temp;
  fs::create_directory(temp / "target");  // rename cannot put a file over a folder
  std::ofstream(temp / "target" / "inside") << "kept";
  EXPECT_THROW(replaceFileAtomically(temp / "target", "data"), fs::filesystem_error);
  EXPECT_EQ(readFile(temp / "target" / "inside"), "kept");
  EXPECT_EQ(entriesOf(temp.path()), std::vector<fs::path>{temp / "target"});

  // The parent folder does not exist, so there is nowhere to put a temporary file.
  EXPECT_THROW(replaceFileAtomically(temp / "missing" / "file", "data"), fs::filesystem_error);
}

TEST(AtomicFile, ReadersSeeOneWholeVersionAtATime) {
  testing::TempDir temp;
  fs::path file = temp / "data";
  // The two versions differ in length and letter, so a cut-off read or a mix of both equals
  // neither.
  const std::string first(256 * 1024, 'a');
  const std::string second(128 * 1024, 'b');
  replaceFileAtomically(file, first);
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    for (int i = 0; i < 100; ++i) replaceFileAtomically(file, i % 2 == 0 ? second : first);
    done = true;
  });
  int reads = 0;
  // The second condition forces at least one read even if the writer is done before the loop
  // starts.
  while (!done || reads == 0) {
    std::string seen = readFile(file);
    ASSERT_TRUE(seen == first || seen == second) << "a mixed or partial read of " << seen.size();
    ++reads;
  }
}

TEST(AtomicFile, RemovesOnlyTheTemporaryFilesOfTheGivenFile) {
  testing::TempDir temp;
  const fs::path file = temp / "suite.json";
  std::ofstream(file) << "{}";
  const std::vector<std::string> stale = {".suite.json.AbC123", ".suite.json.zzzzzz",
                                          ".suite.json.000000"};
  // A leftover is a regular file named with a dot, the file's name, another dot and exactly six
  // letters or digits. The last two names fit that pattern but are made a folder and a link below,
  // so they must stay.
  const std::vector<std::string> kept = {
      "suite.json",          ".suite.json.lock",   ".suite.json.AbC12",
      ".suite.json.AbC1234", ".suite.json.AbC-12", ".other.json.AbC123",
      "suite.json.AbC123",   ".suite.json.dir123", ".suite.json.lnk123"};
  for (const std::string& name : stale) std::ofstream(temp / name) << "half";
  for (const std::string& name : kept) {
    if (name == ".suite.json.dir123") {
      fs::create_directory(temp / name);
    } else if (name == ".suite.json.lnk123") {
      fs::create_symlink(file, temp / name);
    } else if (name != "suite.json") {
      std::ofstream(temp / name) << "other";
    }
  }

  removeStaleTemporaryFiles(file);

  std::vector<fs::path> expected;
  for (const std::string& name : kept) expected.push_back(temp / name);
  std::vector<fs::path> left = entriesOf(temp.path());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(readFile(file), "{}");
}

}  // namespace
}  // namespace varnel
