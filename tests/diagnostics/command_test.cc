/*
 * Runs real tools through Command and compares their status, text and raw data with exact
 * expectations. Apart from one test on the system clock, time-outs are measured on a manual clock,
 * so they fall due only when a test moves it. A test that steers a running tool starts it on
 * another thread, waits for a sign that it has got far enough, and then stops it or moves the
 * clock. Several tests end by searching the process table for anything a run left alive.
 */
#include "Varnel/diagnostics/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every tool of this suite inherits this variable, and so does everything a tool starts: the
// process table tells by it what a run left behind.
constexpr const char* kMarkVariable = "QUILLBOX_COMMAND_TEST";

// The process id in the mark keeps two copies of this test program, running at the same time, from
// finding each other's tools.
std::string suiteMark() { return "run-by-" + std::to_string(getpid()); }

// The processes other than this one whose environment carries the suite's mark. A zombie's
// environment reads as empty: only processes that still run are found.
std::vector<pid_t> processesLeftBehind() {
  const std::string wanted = std::string(kMarkVariable) + "=" + suiteMark();
  std::vector<pid_t> found;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    // Process directories have purely numeric names; skipping the rest also keeps stoi from
    // throwing on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    std::ifstream environment(entry.path() / "environ", std::ios::binary);
    std::string variable;
    // Entries in environ end with a NUL byte, so each read yields one NAME=value pair. If the
    // process has gone or its file can't be opened, the loop body simply never runs.
    while (std::getline(environment, variable, '\0')) {
      if (variable == wanted) found.push_back(pid);
    }
  }
  return found;
}

using testing::fileText;

// A short description of an output, for failure messages: large outputs are not printed whole.
std::string describe(const Command::Output& output) {
  std::ostringstream text;
  text << "status " << output.status << ", text of " << output.text.size() << " bytes \""
       << output.text.substr(0, 80) << "\", data of " << output.data.size() << " bytes \""
       << toString(output.data).substr(0, 80) << "\"";
  return text.str();
}

class CommandTest : public ::testing::Test {
 protected:
  // Set before the first tool starts, because a child gets its copy of the environment at launch.
  static void SetUpTestSuite() { setenv(kMarkVariable, suiteMark().c_str(), 1); }
  static void TearDownTestSuite() { unsetenv(kMarkVariable); }

  // Starts a run of `/bin/sh -c script` on another thread.
  std::future<Command::Output> start(const std::string& script, std::chrono::nanoseconds timeout,
                                     std::stop_token stop = {}) {
    // The arguments are copied into the lambda, as the caller's may be gone before the thread uses
    // them. The fixture is captured by pointer and must outlive the run.
    return std::async(std::launch::async, [this, script, timeout, stop] {
      return command_.run("/bin/sh", {"-c", script}, timeout, stop);
    });
  }

  // Moves the clock to `offset` after `start_`, once something sleeps until then.
  void advanceTo(std::chrono::nanoseconds offset) {
    // Moving the clock before the run sleeps could let it take its deadline from the later time,
    // and it would then sleep past the moment the test expects.
    ASSERT_TRUE(clock_.waitForSleeperDueBy(start_ + offset)) << "nothing due by " << offset.count();
    // The step is the distance still left, so earlier moves do no harm: with the clock at 2.999 s,
    // an offset of 3 s advances it by 1 ms.
    clock_.advance(start_ + offset - clock_.monotonicNow());
  }

  void waitForFile(const fs::path& file, const std::string& text) {
    // The shell creates the file before it writes the word, so the content is polled and not mere
    // existence.
    ASSERT_TRUE(testing::eventually([&] { return fileText(file).find(text) != std::string::npos; }))
        << file << " never held " << text;
  }

  testing::ManualClock clock_;
  Instant start_ = clock_.monotonicNow();  // where the run under test started
  // Built from clock_, as start_ is, so both must stay declared after it.
  Command command_{clock_};
  testing::TempDir dir_;
};

TEST_F(CommandTest, ToolBehavioursEndInTheirOutputAndLeaveNoProcessBehind) {
  const std::string marker = (dir_ / "marker").string();
  const std::string missing = (dir_ / "missing").string();
  const std::string plain = (dir_ / "plain").string();
  // A file created this way has no execute permission, so launching it fails despite its valid
  // first line.
  std::ofstream(plain) << "#!/bin/sh\n";
  // 300000 bytes exceed the usual 64 KiB pipe buffer on Linux. A reader that drained one pipe to
  // its end before touching the other would leave the tool blocked on a full pipe.
  const std::string outs(300000, 'o');
  const std::string errs(300000, 'e');

  using Drive = std::function<void(std::future<Command::Output>&, std::stop_source&)>;
  // The expected output lists status, text and data. Status is the exit code, the number of the
  // signal that ended the tool, or -1 if it never started.
  struct Case {
    std::string name;
    std::string executable;
    std::vector<std::string> arguments;
    std::chrono::nanoseconds timeout;
    Drive drive;  // what happens while the tool runs; may be empty
    Command::Output expected;
  };
  auto sh = [](const std::string& script) { return std::vector<std::string>{"-c", script}; };
  // Data is standard output byte for byte. Text is standard output, a newline and standard error,
  // with the outer white space trimmed: "out\n" and "err\n" give "out\n\nerr", while blank output
  // before "word\n" leaves just "word". In text, each malformed UTF-8 sequence becomes one
  // replacement character, so the byte \377 and the cut-off pair \342\202 yield one each, while
  // data keeps them unchanged.
  Case cases[] = {
      {"more than a pipe's buffer on each pipe, standard error first",
       "/bin/sh",
       sh("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"),
       30s,
       nullptr,
       {0, outs + "\n" + errs, toBytes(outs)}},
      {"one line on each pipe",
       "/bin/sh",
       sh("echo out; echo err >&2"),
       30s,
       nullptr,
       {0, "out\n\nerr", toBytes("out\n")}},
      {"standard error only",
       "/bin/sh",
       sh("echo '  oops  ' >&2; exit 2"),
       30s,
       nullptr,
       {2, "oops", {}}},
      {"blank output and a word on standard error",
       "/bin/sh",
       sh("printf ' \\n\\t '; echo word >&2"),
       30s,
       nullptr,
       {0, "word", toBytes(" \n\t ")}},
      {"invalid UTF-8",
       "/bin/sh",
       sh("printf 'caf\\303\\251 \\377 \\342\\202 end'"),
       30s,
       nullptr,
       {0, "caf\xc3\xa9 \xef\xbf\xbd \xef\xbf\xbd end", toBytes("caf\xc3\xa9 \xff \xe2\x82 end")}},
      {"arguments without a shell",
       "/bin/echo",
       {"$(id)", "a  b", "*", ";"},
       30s,
       nullptr,
       {0, "$(id) a  b * ;", toBytes("$(id) a  b * ;\n")}},
      {"a path that does not exist",
       missing,
       {},
       30s,
       nullptr,
       {-1, missing + ": No such file or directory", {}}},
      {"a file that is not executable",
       plain,
       {},
       30s,
       nullptr,
       {-1, plain + ": Permission denied", {}}},
      {"cancelled while the tool runs",
       "/bin/sh",
       sh("echo started; echo started > " + marker + "; exec sleep 60"),
       30s,
       [&](std::future<Command::Output>&, std::stop_source& stop) {
         // The script prints to its output before it writes the marker, so the expected "started"
         // is already in the pipe when the stop arrives.
         waitForFile(marker, "started");
         stop.request_stop();
       },
       {SIGTERM, "started", toBytes("started\n")}},
      {"a zero time-out stops the tool at its start",
       "/bin/sh",
       sh("exec sleep 60"),
       0s,
       nullptr,
       {SIGTERM, "", {}}},
      {"a tool that ignores SIGTERM is killed 2 s after the time-out",
       "/bin/sh",
       sh("exec 2>/dev/null; trap 'echo term >> " + marker + "' TERM; echo ready > " + marker +
          "; while :; do sleep 0.05; done"),
       1s,
       [&](std::future<Command::Output>& run, std::stop_source&) {
         // The marker is written after the trap is set; a SIGTERM sent sooner would end the shell
         // at once.
         waitForFile(marker, "ready");
         advanceTo(1s);
         waitForFile(marker, "term");
         ASSERT_TRUE(clock_.waitForSleeperDueBy(start_ + 3s));
         // The time-out at 1 s plus 2 s of patience puts the kill at 3 s. The clock first stops at
         // 2.999 s, where the run must still be waiting, and the last millisecond then brings
         // SIGKILL.
         clock_.advance(start_ + 3s - 1ms - clock_.monotonicNow());
         ASSERT_TRUE(clock_.waitForSleeperDueBy(start_ + 3s));
         EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout) << "killed too early";
         advanceTo(3s);
       },
       {SIGKILL, "", {}}},
      {"a child that ignores SIGTERM holds the pipes past the time-out",
       "/bin/sh",
       sh("(trap '' TERM; exec sleep 60) & echo ready > " + marker + "; exec sleep 60"),
       1s,
       [&](std::future<Command::Output>&, std::stop_source&) {
         waitForFile(marker, "ready");
         // An ignored signal stays ignored across exec, so the background sleep survives SIGTERM
         // and keeps the pipes open. The clock is moved no further than 1 s, so the run has to
         // finish without waiting for a later time on it.
         advanceTo(1s);
       },
       {SIGTERM, "", {}}},
      {"the tool ends and a child it started holds the pipes",
       "/bin/sh",
       sh("sleep 60 & echo started"),
       30s,
       [&](std::future<Command::Output>& run, std::stop_source&) {
         // The shell exits at once, but its background sleep holds the write ends, so the pipes
         // don't reach end of file. The clock hasn't moved, which puts the end of the grace at
         // start_ plus outputGrace.
         ASSERT_TRUE(clock_.waitForSleeperDueBy(start_ + Command::outputGrace));
         EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout) << "no grace given";
         advanceTo(Command::outputGrace);
       },
       {0, "started", toBytes("started\n")}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one marker path, and a file left by an earlier case would satisfy
    // waitForFile before the new tool is ready.
    fs::remove(marker);
    // Earlier cases moved the shared clock, so offsets must count from its present time.
    start_ = clock_.monotonicNow();
    std::stop_source stop;
    // Capturing by reference is sound because run is declared after stop: if an assertion leaves
    // the loop early, the future's destructor waits for the thread before stop goes away.
    std::future<Command::Output> run = std::async(std::launch::async, [&] {
      return command_.run(c.executable, c.arguments, c.timeout, stop.get_token());
    });
    if (c.drive) c.drive(run, stop);
    // These 20 s are real time and well under the scripts' 60 s sleeps, so a tool that merely ran
    // out by itself can't pass as stopped.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    Command::Output output = run.get();
    EXPECT_TRUE(output == c.expected) << describe(output) << "\nexpected " << describe(c.expected);
    EXPECT_TRUE(testing::eventually([] { return processesLeftBehind().empty(); }));
  }
}

TEST_F(CommandTest, AStopBeforeTheLaunchStartsNothing) {
  const fs::path marker = dir_ / "marker";
  std::stop_source stop;
  stop.request_stop();
  Command::Output output =
      command_.run("/bin/sh", {"-c", "echo ran > " + marker.string()}, 30s, stop.get_token());
  EXPECT_EQ(output, (Command::Output{-1, "/bin/sh: the operation was cancelled", {}}));
  // Gives a shell that was started after all the time to write its marker; checking at once could
  // miss it.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CommandTest, TimesOutOnTheSystemClock) {
  SystemClock clock;
  Command command(clock);
  auto begin = std::chrono::steady_clock::now();
  Command::Output output = command.run("/bin/sh", {"-c", "echo begun; exec sleep 60"}, 200ms);
  EXPECT_EQ(output, (Command::Output{SIGTERM, "begun", toBytes("begun\n")}));
  // Far below the 60 s sleep, so only the 200 ms time-out can explain the end.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(CommandTest, ASinkTakesTheOutputAsItComesAndStopsTheToolWhenItHasEnough) {
  // A tool whose output never ends: the sink keeps its first lines, then wants no more.
  std::string taken;
  int piecesAfterEnough = 0;
  Command::Output output = command_.run(
      "/bin/sh", {"-c", "echo warming up >&2; i=0; while :; do i=$((i+1)); echo \"line $i\"; done"},
      1h, {}, [&](std::string_view piece) {
        // The size is tested before the piece is added: 1000 bytes or more on entry means an
        // earlier call already returned false, and no call may follow that.
        if (taken.size() >= 1000) ++piecesAfterEnough;
        taken += piece;
        return taken.size() < 1000;
      });
  EXPECT_EQ(output.status, SIGTERM);
  EXPECT_EQ(output.text, "warming up");  // standard error alone
  // With a sink, standard output goes to it alone, so data stays empty and text has no part of it.
  EXPECT_TRUE(output.data.empty());
  EXPECT_EQ(piecesAfterEnough, 0);
  EXPECT_TRUE(taken.starts_with("line 1\nline 2\nline 3\n")) << taken.substr(0, 80);
  EXPECT_TRUE(testing::eventually([] { return processesLeftBehind().empty(); }));

  // A tool that ends by itself hands the sink all of its output.
  taken.clear();
  output = command_.run("/bin/sh", {"-c", "seq 1 20000"}, 1h, {}, [&](std::string_view piece) {
    taken += piece;
    return true;
  });
  EXPECT_EQ(output, (Command::Output{0, "", {}}));
  std::string expected;
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(taken, expected);
}

TEST_F(CommandTest, ManyRunsStoppedFromOtherThreadsAtOnceEachEndCleanly) {
  constexpr int kRuns = 12;
  std::vector<std::stop_source> stops(kRuns);
  std::vector<std::future<Command::Output>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(
        start("echo " + std::to_string(i) + "; exec sleep 60", 30s, stops[i].get_token()));
  }
  // Declared after stops, so these threads are joined before the sources they use are destroyed.
  std::vector<std::jthread> stoppers;
  for (int i = 0; i < kRuns; ++i) {
    stoppers.emplace_back([&stops, i] {
      // Delays of 0, 5 and so on up to 55 ms spread the stops over different stages of a run, from
      // before the launch to after the echo.
      std::this_thread::sleep_for(std::chrono::milliseconds(i * 5));
      stops[i].request_stop();
    });
  }
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(runs[i].wait_for(20s), std::future_status::ready) << i;
    Command::Output output = runs[i].get();
    // Stopped before the launch, or ended by SIGTERM with whatever it wrote by then.
    if (output.status == -1) {
      EXPECT_EQ(output.text, "/bin/sh: the operation was cancelled") << i;
    } else {
      EXPECT_EQ(output.status, SIGTERM) << i;
      EXPECT_TRUE(output.text.empty() || output.text == std::to_string(i)) << output.text;
    }
  }
  EXPECT_TRUE(testing::eventually([] { return processesLeftBehind().empty(); }));
}

}  // namespace
}  // namespace varnel
