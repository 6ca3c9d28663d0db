/*
 * Feeds configuration files to TolvaneConfiguration::load and compares either the loaded value or
 * the exact error text. The fixture keeps one file name in a temporary folder; a test puts text, a
 * FIFO or a folder there, or nothing at all, and then loads it. Accepted paths, defaults and
 * refusals are covered, the latter for the file's content, kind, mode and owner.
 */
#include "Tolvane/tolvane_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;

// Creates only the folder and the name of the file, so a test that has not yet called write() sees
// a missing configuration.
class TolvaneConfigurationTest : public ::testing::Test {
 protected:
  // Replaces the whole file and returns its path. The mode is set after writing because the umask
  // limits that of a new file, and truncating an existing one keeps its old mode.
  std::string write(const std::string& text,
                    std::filesystem::perms mode = std::filesystem::perms(0644)) {
    std::ofstream(path_, std::ios::trunc) << text;
    std::filesystem::permissions(path_, mode);
    return path_;
  }
  // Turns the outcome into text that tests can compare: the error's message, or "no error" when
  // the file was accepted. An exception of another type is not caught here and fails the test.
  std::string loadError(bool mustExist = true) {
    try {
      TolvaneConfiguration::load(path_, mustExist);
    } catch (const ConfigurationError& error) {
      return error.what();
    }
    return "no error";
  }

  varnel::testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string path_ = (dir_ / "tolvane.json").string();
};

TEST_F(TolvaneConfigurationTest, AcceptsPathsUpToTheSystemsLimits) {
  // 4095 bytes in parts of 255 and less, and text that is not ASCII.
  std::string longest = "/mnt";
  while (longest.size() + 256 <= 4095) longest += "/" + std::string(255, 'q');
  // The loop adds 256 bytes a round and stops after 15, at 4 + 15 * 256 = 3844. This last part
  // fills the other 251 bytes, a slash and 250 letters, to reach exactly 4095.
  longest += "/" + std::string(4095 - longest.size() - 1, 'q');
  ASSERT_EQ(longest.size(), 4095u);
  write(R"({"mountPoint":")" + longest + R"(","source":"/srv/Quillbox Ünïcode ☂"})");
  EXPECT_EQ(TolvaneConfiguration::load(path_, true),
            (TolvaneConfiguration{longest, "/srv/Quillbox Ünïcode ☂"}));
}

TEST_F(TolvaneConfigurationTest, MissingKeysAndAMissingDefaultFileKeepTheDefaults) {
  TolvaneConfiguration defaults;
  EXPECT_EQ(defaults.mountPoint, "/Volumes/Quillbox");
  EXPECT_EQ(defaults.source, "/Library/Application Support/Quillbox/MountSource");
  EXPECT_EQ(TolvaneConfiguration::load(path_, /*mustExist=*/false), defaults);

  write(R"({"mountPoint":"/media/Quill box"})");
  // A key that is left out keeps its own default, even when the other one is set. The next file
  // has both keys in reverse order, which makes no difference.
  EXPECT_EQ(TolvaneConfiguration::load(path_, true),
            (TolvaneConfiguration{"/media/Quill box", defaults.source}));
  write(R"({"source":"/srv/q/src","mountPoint":"/mnt/q"})");
  EXPECT_EQ(TolvaneConfiguration::load(path_, true),
            (TolvaneConfiguration{"/mnt/q", "/srv/q/src"}));
}

TEST_F(TolvaneConfigurationTest, RefusesFilesThatAreMissingMalformedOrNotPlainPaths) {
  // Must come before the first write(), while the file does not exist yet.
  EXPECT_THAT(loadError(/*mustExist=*/true), HasSubstr("No such file or directory"));
  // One byte over the 255 that the test of the longest paths has accepted.
  const std::string long_part(256, 'q');
  // `reason` is what follows the "configuration PATH: " prefix. Columns count from 1 and may point
  // just past the end: the unclosed object has 22 characters and is reported at column 23.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "not valid JSON (line 1, column 1)"},
      {R"({"mountPoint":"/mnt/q")", "not valid JSON (line 1, column 23)"},
      {"{\n  \"mountPoint\": \"/mnt/q\",\n}", "not valid JSON (line 3, column 1)"},
      {"[]", "not a JSON object"},
      {"\"/mnt/q\"", "not a JSON object"},
      {std::string(R"({"mountPoint":"/mnt/q"})") + '\0' + "garbage", "holds a NUL byte"},
      {std::string(R"({"mountPoint":"/mnt/q)") + '\0' + R"("})", "holds a NUL byte"},
      {R"({"mountPoint":"/mnt/a","mountPoint":"/mnt/b"})", "has the key \"mountPoint\" twice"},
      {R"({"source":"/s","mountPoint":"/m","source":"/s"})", "has the key \"source\" twice"},
      {R"({"mountpoint":"/mnt/q"})", "unknown key \"mountpoint\""},
      // Keys are quoted as JSON, so that they cannot break or colour the log line.
      {R"({"mount\nPoint\u001b[2J":"/mnt/q"})", "unknown key \"mount\\nPoint\\u001b[2J\""},
      {R"({"mountPoint":"/mnt/q\nx"})", "\"mountPoint\" must not contain control characters"},
      {R"({"mountPoint":"/mnt/\u001b[31mq"})",
       "\"mountPoint\" must not contain control characters"},
      {R"({"source":"/srv/q\t"})", "\"source\" must not contain control characters"},
      {R"({"source":"/srv/\u007fq"})", "\"source\" must not contain control characters"},
      {R"({"source":"/srv/\u0085q"})", "\"source\" must not contain control characters"},
      {R"({"mountPoint":"/mnt/)" + std::string(5000, 'q') + R"("})",
       "\"mountPoint\" must be at most 4095 bytes long"},
      {R"({"source":"/srv/)" + long_part + R"("})",
       "\"source\" must have no part longer than 255 bytes"},
      {R"({"mountPoint":5})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"mnt/q"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"/mnt/q/"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"/"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"/mnt//q"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"mountPoint":"/mnt/../etc"})", "\"mountPoint\" must be a plain absolute path"},
      {R"({"source":"/srv/./q"})", "\"source\" must be a plain absolute path"},
      {R"({"mountPoint":"/mnt/q\u0000/x"})", "\"mountPoint\" must not contain a NUL character"},
      {R"({"source":"/srv/q\u0000"})", "\"source\" must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    write(c.text);
    // The whole message is compared, so a text with several faults also fixes which one is
    // reported. The path with 5000 letters breaks both length limits, yet must be refused for its
    // total length.
    EXPECT_EQ(loadError(), "configuration " + path_ + ": " + c.reason) << c.text;
  }
}

// Each folder above the last part counts, not just the direct parent: the second case has its link
// two levels above the missing folder.
TEST_F(TolvaneConfigurationTest, RefusesPathsBelowASymbolicLink) {
  std::filesystem::create_directories(dir_ / "real" / "inner");
  std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
  struct Case {
    std::string key;
    std::string value;
    std::string link;  // empty: accepted
  } cases[] = {
      {"mountPoint", (dir_ / "link" / "Quillbox").string(), (dir_ / "link").string()},
      {"source", (dir_ / "link" / "inner" / "missing" / "src").string(), (dir_ / "link").string()},
      // The last part is the helper's own to check when it mounts; missing folders are made later.
      {"mountPoint", (dir_ / "real" / "missing" / "Quillbox").string(), ""},
      {"source", (dir_ / "link").string(), ""},
  };
  for (const Case& c : cases) {
    write(R"({")" + c.key + R"(":")" + c.value + R"("})");
    if (c.link.empty()) {
      // The accepted paths begin with the temporary folder too, so this holds only if that folder
      // is not itself below a symbolic link.
      EXPECT_EQ(loadError(), "no error") << c.value;
    } else {
      EXPECT_EQ(loadError(), "configuration " + path_ + ": \"" + c.key +
                                 "\" must have no symbolic link above it, and " + c.link +
                                 " is one");
    }
  }
}

TEST_F(TolvaneConfigurationTest, RefusesAPathThatIsNoRegularFileWithoutWaitingOnIt) {
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here, so a
  // load that waited would hang the test.
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  EXPECT_EQ(loadError(), "configuration " + path_ + ": not a regular file");
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_EQ(loadError(), "configuration " + path_ + ": not a regular file");
}

TEST_F(TolvaneConfigurationTest, RefusesFilesOthersCouldHaveChanged) {
  // 0664 adds only the group's write bit and 0646 only that of others, so each is shown to be
  // enough for a refusal.
  write(R"({"mountPoint":"/mnt/q"})", std::filesystem::perms(0664));
  EXPECT_THAT(loadError(), HasSubstr("must not be writable by its group or others"));
  write(R"({"mountPoint":"/mnt/q"})", std::filesystem::perms(0646));
  EXPECT_THAT(loadError(), HasSubstr("must not be writable by its group or others"));

  // The mode checks above need no root and have run by now; a failure in them still fails the test
  // despite the skip.
  if (geteuid() != 0) GTEST_SKIP() << "handing the file to another user needs root";
  // Back to the default 0644, so that the mode no longer gives a reason to refuse and the owner
  // alone decides.
  write(R"({"mountPoint":"/mnt/q"})");
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_THAT(loadError(), HasSubstr("must belong to root"));
}

}  // namespace
}  // namespace tolvane
