/*
 * Runs a real ToolRunner on short shell scripts and checks the RunResult it returns: exit status
 * or signal number, merged standard output and error, and whether the time ran out. The fixture
 * writes a script body to a file, runs it and keeps the elapsed time, which the tests of the grace
 * periods compare with ToolRunner's own constants. Some of the results then go through resultText,
 * and hand-made ones through resultDetail. Log lines collect in a capturing sink over the whole
 * test. Timeouts and sleeps pass in real time.
 */
#include "Tolvane/tool_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "tests/support/capturing_log_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/tolvane/tolvane_test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::writeScript;

class ToolRunnerTest : public ::testing::Test {
 protected:
  // Runs a script with `body`, timing the run.
  RunResult runScript(const std::string& body, std::chrono::duration<double> timeout = 10s) {
    std::filesystem::path script = dir_ / "tool";
    writeScript(script, body);
    // The clock starts after the script is written, so that elapsed_ covers the run alone. Tests
    // that call runner_.run directly leave elapsed_ at zero.
    auto start = std::chrono::steady_clock::now();
    RunResult result = runner_.run(script.string(), {}, timeout);
    elapsed_ = std::chrono::steady_clock::now() - start;
    return result;
  }

  varnel::testing::TempDir dir_;
  std::shared_ptr<varnel::testing::CapturingLogSink> sink_ =
      std::make_shared<varnel::testing::CapturingLogSink>();
  ToolRunner runner_{varnel::Logger("app.quillbox.mac.tolvane", "TolvaneService", sink_)};
  std::chrono::steady_clock::duration elapsed_{};
};

// The output keeps its spaces while the text is trimmed: "  word \n" gives "word". Empty output
// falls back to the status unless that is 0. A signal's number stands in the status like an exit
// code, so "kill -9" reads as 9. Output that is not valid UTF-8 is dropped whole. The "cat" row
// ends because the tool's standard input is at its end.
TEST_F(ToolRunnerTest, ReportsStatusOutputAndResultText) {
  struct Case {
    std::string body;
    RunResult expected;
    std::string text;
  } cases[] = {
      {"exit 0", {0, "", false}, ""},
      {"printf '  word \\n'; exit 1", {1, "  word \n", false}, "word"},
      {"exit 3", {3, "", false}, "exit status 3"},
      {"echo one; echo two >&2; echo three", {0, "one\ntwo\nthree\n", false}, "one\ntwo\nthree"},
      {"cat; echo 'read nothing'", {0, "read nothing\n", false}, "read nothing"},
      {"kill -9 $$", {9, "", false}, "exit status 9"},
      {"printf 'caf\\303\\251'; exit 0", {0, "caf\xc3\xa9", false}, "caf\xc3\xa9"},
      {"printf 'bad \\377 byte'; exit 4", {4, "", false}, "exit status 4"},
      {"printf '\\355\\240\\200'; exit 5", {5, "", false}, "exit status 5"},  // a surrogate
  };
  for (const Case& c : cases) {
    RunResult result = runScript(c.body);
    EXPECT_EQ(result, c.expected) << c.body;
    EXPECT_EQ(resultText(result), c.text) << c.body;
  }
}

TEST_F(ToolRunnerTest, ResultDetailIsOneLineWithoutTheKernelLogHintOrAFinalFullStop) {
  struct Case {
    RunResult result;
    std::string detail;
  } cases[] = {
      // mount(8) on a file-system type the machine does not have.
      {{32,
        "mount: /Volumes/Quillbox: unknown filesystem type 'Brakken'.\n"
        "       dmesg(1) may have more information after failed mount system call.\n",
        false},
       "mount: /Volumes/Quillbox: unknown filesystem type 'Brakken'"},
      {{32, "umount: /Volumes/Quillbox: target is busy.\n", false},
       "umount: /Volumes/Quillbox: target is busy"},
      {{1, " first line\r\n\n\t second line...\n", false}, "first line second line"},
      {{1, "no stop\n", false}, "no stop"},
      {{1, "", false}, "exit status 1"},
      {{0, "\n \n", false}, ""},
      {{0, "anything", true}, "timed out"},
  };
  for (const Case& c : cases) EXPECT_EQ(resultDetail(c.result), c.detail) << c.result.output;
}

// echo joins its arguments with single spaces, so the empty last one shows as the space before the
// line end. The log line joins them the same way, unquoted, and ends in that space too.
TEST_F(ToolRunnerTest, PassesArgumentsWithoutAShellAndLogsTheRun) {
  RunResult result = runner_.run("/bin/echo", {"$(id)", "a  b", "*", ""}, 10s);
  EXPECT_EQ(result, (RunResult{0, "$(id) a  b * \n", false}));
  EXPECT_THAT(sink_->messages(), Contains("run /bin/echo $(id) a  b * "));
}

TEST_F(ToolRunnerTest, KeepsOnlyTheEndOfAFloodWithoutBlockingTheTool) {
  // 100 MB, then 2100 two-byte characters and "z", so that the cut falls inside a character.
  RunResult result = runScript(
      "head -c 100000000 /dev/zero | tr '\\0' x >&2; printf '\\303\\251%.0s' $(seq 2100); "
      "printf z");
  EXPECT_EQ(result.status, 0);
  std::string e_acute = "\xc3\xa9";
  std::string kept;
  // 2047 two-byte characters and the "z" make 4095 bytes. With a limit of 4096, the one byte left
  // over is the second half of a character, and it must be dropped for the output to stay valid
  // UTF-8.
  for (int i = 0; i < 2047; ++i) kept += e_acute;
  EXPECT_EQ(result.output, "..." + kept + "z");
  EXPECT_EQ(resultText(result), result.output);

  // Output of exactly the limit has lost nothing, so it gets no "..." in front.
  RunResult exact =
      runScript("head -c " + std::to_string(ToolRunner::maxOutputKept) + " /dev/zero | tr '\\0' x");
  EXPECT_EQ(exact.output, std::string(ToolRunner::maxOutputKept, 'x'));
}

// An ignored signal stays ignored across exec, so the child outlives SIGTERM and needs SIGKILL.
// exec also keeps the process id, so $! names the sleep itself.
TEST_F(ToolRunnerTest, ATimeOutEndsEverythingTheToolStartedInItsGroup) {
  std::filesystem::path pid_file = dir_ / "child.pid";
  RunResult result = runScript(
      "(trap '' TERM; exec sleep 60) & echo $! > '" + pid_file.string() + "'; exec sleep 60", 0.3s);
  EXPECT_EQ(result, (RunResult{SIGTERM, "", true}));  // the tool ended on SIGTERM, its child not
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);
  // Gone, or a zombie waiting for whichever process adopted it.
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  }));
}

TEST_F(ToolRunnerTest, ToolThatCannotStartGivesMinusOneAndTheReasonAtOnce) {
  std::filesystem::path not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::string path;
    std::string output;
  } cases[] = {
      {(dir_ / "missing").string(), (dir_ / "missing").string() + ": No such file or directory"},
      {not_executable.string(), not_executable.string() + ": Permission denied"},
  };
  for (const Case& c : cases) {
    RunResult result = runner_.run(c.path, {"x"}, 10s);
    EXPECT_EQ(result, (RunResult{-1, c.output, false})) << c.path;
    EXPECT_EQ(resultText(result), c.output);
    EXPECT_THAT(sink_->messages(), Contains("run " + c.path + " x"));
  }
}

TEST_F(ToolRunnerTest, ToolIgnoringTermIsKilledAfterTheGrace) {
  RunResult result = runScript("trap '' TERM; echo started; exec sleep 60", 0.5s);
  EXPECT_EQ(result, (RunResult{SIGKILL, "started\n", true}));
  EXPECT_EQ(resultText(result), "timed out");
  EXPECT_GE(elapsed_, 0.5s + ToolRunner::terminationGrace);
  EXPECT_LT(elapsed_, 0.5s + ToolRunner::terminationGrace + 5s);
}

TEST_F(ToolRunnerTest, ToolEndingSoonAfterTermIsNotKilled) {
  RunResult result =
      // SIGTERM reaches the whole group, so the shell would report its killed "sleep" on stderr.
      runScript(
          "exec 2>/dev/null; trap 'sleep 1; echo stopping; exit 7' TERM; "
          "while :; do sleep 0.05; done",
          0.3s);
  EXPECT_EQ(result, (RunResult{7, "stopping\n", true}));
  EXPECT_EQ(resultText(result), "timed out");
}

TEST_F(ToolRunnerTest, ProcessKeepingThePipeOpenHoldsTheRunOnlyForTheGrace) {
  std::filesystem::path pid_file = dir_ / "grandchild.pid";
  RunResult result =
      runScript("sleep 60 & echo $! > '" + pid_file.string() + "'; echo partial; exit 0");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // The guard matters: kill with 0 would signal the test's own process group. The sleep inherited
  // the output pipe, so the run saw no end of file and gave up the output, "partial" included.
  if (grandchild > 0) kill(grandchild, SIGKILL);
  EXPECT_EQ(result, (RunResult{0, "", false}));
  EXPECT_GE(elapsed_, ToolRunner::outputGrace);
  EXPECT_LT(elapsed_, ToolRunner::outputGrace + 5s);
}

}  // namespace
}  // namespace tolvane
