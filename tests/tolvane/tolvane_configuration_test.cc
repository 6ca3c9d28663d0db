#include "Tolvane/tolvane_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;

class TolvaneConfigurationTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text,
                    std::filesystem::perms mode = std::filesystem::perms(0644)) {
    std::ofstream(path_, std::ios::trunc) << text;
    std::filesystem::permissions(path_, mode);
    return path_;
  }
  std::string loadError(bool mustExist = true) {
    try {
      TolvaneConfiguration::load(path_, mustExist);
    } catch (const ConfigurationError& error) {
      return error.what();
    }
    return "no error";
  }

  varnel::testing::TempDir dir_;
  std::string path_ = (dir_ / "tolvane.json").string();
};

TEST_F(TolvaneConfigurationTest, MissingKeysAndAMissingDefaultFileKeepTheDefaults) {
  TolvaneConfiguration defaults;
  EXPECT_EQ(defaults.mountPoint, "/Volumes/Quillbox");
  EXPECT_EQ(defaults.source, "/Library/Application Support/Quillbox/MountSource");
  EXPECT_EQ(TolvaneConfiguration::load(path_, /*mustExist=*/false), defaults);

  write(R"({"mountPoint":"/media/Quill box"})");
  EXPECT_EQ(TolvaneConfiguration::load(path_, true),
            (TolvaneConfiguration{"/media/Quill box", defaults.source}));
  write(R"({"source":"/srv/q/src","mountPoint":"/mnt/q"})");
  EXPECT_EQ(TolvaneConfiguration::load(path_, true),
            (TolvaneConfiguration{"/mnt/q", "/srv/q/src"}));
}

TEST_F(TolvaneConfigurationTest, RefusesFilesThatAreMissingMalformedOrNotPlainPaths) {
  EXPECT_THAT(loadError(/*mustExist=*/true), HasSubstr("No such file or directory"));
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"mountPoint":"/mnt/q",})", "not a JSON object"},
      {R"({"mountpoint":"/mnt/q"})", "unknown key \"mountpoint\""},
      {R"({"mountPoint":5})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"mnt/q"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"/mnt/q/"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"/"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"/mnt//q"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"/mnt/../etc"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"source":"/srv/./q"})", "\"source\" must be a plain absolute path"},
  };
  for (const Case& c : cases) {
    write(c.text);
    EXPECT_EQ(loadError(), "configuration " + path_ + ": " + c.reason) << c.text;
  }
}

TEST_F(TolvaneConfigurationTest, RefusesFilesOthersCouldHaveChanged) {
  write(R"({"mountPoint":"/mnt/q"})", std::filesystem::perms(0664));
  EXPECT_THAT(loadError(), HasSubstr("must not be writable by its group or others"));
  write(R"({"mountPoint":"/mnt/q"})", std::filesystem::perms(0646));
  EXPECT_THAT(loadError(), HasSubstr("must not be writable by its group or others"));

  if (geteuid() != 0) GTEST_SKIP() << "handing the file to another user needs root";
  write(R"({"mountPoint":"/mnt/q"})");
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_THAT(loadError(), HasSubstr("must belong to root"));
}

}  // namespace
}  // namespace tolvane
