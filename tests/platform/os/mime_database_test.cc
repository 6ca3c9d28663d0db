#include "Varnel/platform/os/mime_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

void writeGlobs(const fs::path& folder, const std::string& content) {
  fs::create_directories(folder / "mime");
  std::ofstream(folder / "mime" / "globs2") << content;
}

TEST(MimeDatabase, AppliesPrecedenceWeightCaseAndHiddenTypes) {
  testing::TempDir dir;
  writeGlobs(dir / "user",
             "# user's own types\n"
             "50:text/x-user:*.foo\n"
             "50:application/x-hidden:__NOGLOBS__\n");
  writeGlobs(dir / "system",
             "80:application/x-system:*.foo\n"
             "50:application/x-hidden:*.hid\n"
             "40:image/x-low:*.dup\n"
             "70:image/x-high:*.dup\n"
             "70:image/x-tie:*.dup\n"
             "60:text/x-c:*.c\n"
             "60:text/x-c++:*.C:cs\n"
             "50:inode/directory:*.dir\n"
             "50:application/x-two:*.tar.xy\n"
             "50:application/x-wild:*.w?\n"
             "50:application/x-prefix:README*\n"
             "not a line\n"
             "x:text/x-bad-weight:*.bad\n");
  MimeDatabase database({dir / "user", dir / "missing", dir / "system"});
  struct Case {
    const char* extension;
    std::optional<std::string> type;
  } cases[] = {
      {"foo", "text/x-user"},   // the user's folder comes first, whatever the weight
      {"FOO", "text/x-user"},   // case-insensitive unless marked
      {"hid", std::nullopt},    // hidden by the user's folder
      {"dup", "image/x-high"},  // the highest weight, the first listed on a tie
      {"c", "text/x-c"},        //
      {"C", "text/x-c++"},      // the case-sensitive pattern wins only for its own case
      {"dir", std::nullopt},    // not a type of data
      {"xy", std::nullopt},     // only whole simple extensions
      {"w1", std::nullopt},     //
      {"bad", std::nullopt},    //
      {"", std::nullopt},       //
      {"unknown", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(database.typeForExtension(c.extension), c.type) << c.extension;
}

TEST(MimeDatabase, TheSystemsDataKnowsCommonTypes) {
  EXPECT_EQ(MimeDatabase::system().typeForExtension("pdf"), "application/pdf");
  EXPECT_EQ(MimeDatabase::system().typeForExtension("PNG"), "image/png");
}

}  // namespace
}  // namespace varnel
