/*
 * Checks that a logger hands its messages on with level, subsystem and category, first to a
 * capturing sink and then to the stderr sink, whose output is sent to a file and matched as a
 * whole.
 */
#include "Varnel/platform/os/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/capturing_log_sink.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

TEST(Logger, HandsEachMessageWithItsLevelSubsystemAndCategoryToTheSink) {
  auto sink = std::make_shared<testing::CapturingLogSink>();
  Logger logger("app.quillbox.test", "Unit", sink);
  logger.info("one");
  logger.debug("two");
  logger.error("three");
  std::vector<testing::CapturedLine> lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LogLevel::info);
  EXPECT_EQ(lines[1].level, LogLevel::debug);
  EXPECT_EQ(lines[2].level, LogLevel::error);
  EXPECT_EQ(lines[2].subsystem, "app.quillbox.test");
  EXPECT_EQ(lines[2].category, "Unit");
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(StderrLogSink, WritesOneLineWithTimeSubsystemCategoryAndLevel) {
  testing::TempDir dir;
  std::string path = (dir / "stderr.txt").string();
  // Keeps the real stderr open under another descriptor, since freopen closes the current one.
  int saved = dup(STDERR_FILENO);
  ASSERT_TRUE(freopen(path.c_str(), "w", stderr) != nullptr);
  Logger logger("app.quillbox.test", "Unit", std::make_shared<StderrLogSink>());
  logger.error("mount failed: with\nnewline");
  // Must come before dup2, or text still buffered would go to the restored stderr instead of the
  // file.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  // In the raw string, \n is the regex escape for a newline: the one inside the message is
  // expected unchanged, and the last ends the entry.
  std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z app\.quillbox\.test\[Unit\] error: mount failed: with\nnewline\n)");
  EXPECT_TRUE(std::regex_match(text.str(), line)) << text.str();
}

}  // namespace
}  // namespace varnel
