/*
 * Checks how crash reports become Summary values, in three layers: parsing the bytes of one
 * report, scanning folders for the reports of named processes, and taking crash records from the
 * coredumpctl tool. The parsing tests hand literal text to static functions. The folder tests
 * write files, set their modification times against a clock and compare what recent(days, limit)
 * returns, newest first. For the journal a shell script mostly stands in for the tool, and a
 * missing tool path keeps its records out of the folder tests. Tests that need another user or a
 * running systemd-coredump skip themselves where these are absent.
 */
#include "Varnel/diagnostics/crash_reports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/manual_clock.h"
#include "tests/support/other_user.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Summary = CrashReports::Summary;
using Strings = std::vector<std::string>;

// A report of the mount helper, written by hand after the report format: every field set, the
// crashed thread (the second) with 40 frames.
std::string fullReport() {
  std::string frames;
  // Even frames carry a symbol in image 0 and odd ones just an offset in image 1, so both ways to
  // write a frame appear: i = 2 gives the symbol "frame2", i = 3 gives the offset 4099.
  for (int i = 0; i < 40; ++i) {
    if (i > 0) frames += ",";
    frames += i % 2 == 0 ? R"({"imageIndex":0,"symbol":"frame)" + std::to_string(i) + "\"}"
                         : R"({"imageIndex":1,"imageOffset":)" + std::to_string(4096 + i) + "}";
  }
  // The header ends at the first line feed; the body after it spans several lines, so a parser
  // that split at each line feed would lose it. The body's procName differs from the header's name
  // to show that the header wins.
  return R"x({"app_name":"Tolvane","timestamp":"2024-05-01 10:11:12.00 +0200",)x"
         R"x("app_version":"1.2 (42)","name":"Tolvane","os_version":"macOS 14.4 (23E214)",)x"
         R"x("bug_type":"309"})x"
         "\n"
         R"({
  "procName": "not the header's name",
  "exception": {"type": "EXC_BAD_ACCESS", "signal": "SIGSEGV", "subtype": "KERN_INVALID_ADDRESS at 0x0"},
  "termination": {"namespace": "SIGNAL", "indicator": "Segmentation fault: 11", "flags": 0},
  "asi": {"libsystem_c.dylib": ["abort() called"], "Tolvane": ["first line", "second line"]},
  "faultingThread": 1,
  "threads": [{"frames": [{"imageIndex": 0, "symbol": "idle"}]}, {"frames": [)" +
         frames + R"(]}],
  "usedImages": [{"name": "Tolvane"}, {"name": "libsystem_c.dylib"}]
})";
}

TEST(CrashReportParse, ReadsEveryFieldAndTheFirstTwelveFramesOfTheCrashedThread) {
  // faultingThread counts from 0, so 1 names the second thread. The "idle" frame of the first
  // thread must not turn up in the result.
  std::optional<Summary> summary = CrashReports::parse(fullReport(), "Tolvane-2024-05-01.ips");
  ASSERT_TRUE(summary);
  // The exception joins type, signal and subtype with spaces, and the termination joins namespace
  // and indicator with a colon. The details are sorted by image name in code-point order, which
  // puts "Tolvane" before "libsystem_c.dylib", the reverse of their order in the body.
  Summary expected{
      "Tolvane-2024-05-01.ips",
      "Tolvane",
      "2024-05-01 10:11:12.00 +0200",
      "macOS 14.4 (23E214)",
      "1.2 (42)",
      "EXC_BAD_ACCESS SIGSEGV KERN_INVALID_ADDRESS at 0x0",
      "SIGNAL: Segmentation fault: 11",
      {"Tolvane: first line", "Tolvane: second line", "libsystem_c.dylib: abort() called"},
      {}};
  // Of the 40 frames the first twelve remain, 0 to 11. The last one kept is "libsystem_c.dylib
  // +4107", from 4096 + 11.
  for (int i = 0; i < 12; ++i) {
    expected.frames.push_back(i % 2 == 0 ? "Tolvane frame" + std::to_string(i)
                                         : "libsystem_c.dylib +" + std::to_string(4096 + i));
  }
  EXPECT_EQ(*summary, expected);
}

TEST(CrashReportParse, PiecesThatAreMissingOrMalformedCountAsAbsent) {
  // An optional without a value and an empty text mean different things here: the first says that
  // the object was missing or of the wrong type, the second that the object was there but had none
  // of the keys that are read. A malformed piece costs that piece alone, and the parse still
  // succeeds.
  struct Case {
    std::string what;
    std::string header;
    std::string body;
    std::string process;
    std::optional<std::string> exception;
    std::optional<std::string> termination;
    Strings details;
    Strings frames;
  } cases[] = {
      {"empty header and body", "{}", "{}", "", std::nullopt, std::nullopt, {}, {}},
      {"process from the body when the header names none",
       "{}",
       R"({"procName":"Brakken"})",
       "Brakken",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"a header name that is not text",
       R"({"name":7})",
       R"({"procName":"Saffel"})",
       "Saffel",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"body that is not JSON",
       R"({"name":"Quillbox"})",
       "{not json",
       "Quillbox",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"body that is a list",
       "{}",
       R"([{"exception":{"type":"X"}}])",
       "",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"a subtype that is a number is left out",
       "{}",
       R"({"exception":{"type":"EXC_CRASH","signal":"SIGABRT","subtype":6}})",
       "",
       "EXC_CRASH SIGABRT",
       std::nullopt,
       {},
       {}},
      {"an exception object without its keys",
       "{}",
       R"({"exception":{"codes":"0x1"}})",
       "",
       "",
       std::nullopt,
       {},
       {}},
      {"an exception that is not an object",
       "{}",
       R"({"exception":"EXC_CRASH"})",
       "",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"termination parts of any type",
       "{}",
       R"({"termination":{"namespace":"SIGNAL","indicator":11}})",
       "",
       std::nullopt,
       "SIGNAL: 11",
       {},
       {}},
      {"termination with the indicator only",
       "{}",
       R"({"termination":{"indicator":"Abort"}})",
       "",
       std::nullopt,
       "Abort",
       {},
       {}},
      {"termination without its keys", "{}", R"({"termination":{}})", "", std::nullopt, "", {}, {}},
      {"asi keys in code-point order",
       "{}",
       R"({"asi":{"b":["1"],"B":["2","3"],"a":[]}})",
       "",
       std::nullopt,
       std::nullopt,
       Strings{"B: 2", "B: 3", "b: 1"},
       {}},
      {"asi with one value that is not a list of text",
       "{}",
       R"({"asi":{"a":["1"],"b":["2",3]}})",
       "",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"asi that is a list", "{}", R"({"asi":[["1"]]})", "", std::nullopt, std::nullopt, {}, {}},
      {"no faultingThread: the first thread",
       "{}",
       R"({"threads":[{"frames":[{"symbol":"main"}]},{"frames":[{"symbol":"other"}]}]})",
       "",
       std::nullopt,
       std::nullopt,
       {},
       Strings{"? main"}},
      {"faultingThread that is not an integer: the first thread",
       "{}",
       R"({"faultingThread":"1","threads":[{"frames":[{"symbol":"main"}]},{"frames":[]}]})",
       "",
       std::nullopt,
       std::nullopt,
       {},
       Strings{"? main"}},
      {"faultingThread 2 of two threads",
       "{}",
       R"({"faultingThread":2,"threads":[{"frames":[{"symbol":"a"}]},{"frames":[{"symbol":"b"}]}]})",
       "",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"a negative faultingThread",
       "{}",
       R"({"faultingThread":-1,"threads":[{"frames":[{"symbol":"a"}]}]})",
       "",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"threads that are not all objects",
       "{}",
       R"({"threads":[{"frames":[{"symbol":"a"}]},1]})",
       "",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"frames that are not all objects",
       "{}",
       R"({"threads":[{"frames":[{"symbol":"a"},"b"]}]})",
       "",
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"used images that are not all objects: no names",
       "{}",
       R"({"usedImages":[{"name":"A"},"B"],"threads":[{"frames":[{"imageIndex":0,"symbol":"s"}]}]})",
       "",
       std::nullopt,
       std::nullopt,
       {},
       Strings{"? s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The line feed added here is what separates header from body. Without it even "{}" would give
    // no report, as the next test shows.
    std::optional<Summary> summary = CrashReports::parse(c.header + "\n" + c.body, "Tolvane-1.ips");
    // The checks below dereference the summary, so a failed parse has to end the test here.
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->file, "Tolvane-1.ips");
    EXPECT_EQ(summary->process, c.process);
    // No header in the table has a timestamp, so the empty text is right for each row.
    EXPECT_EQ(summary->timestamp, "");
    EXPECT_EQ(summary->exception, c.exception);
    EXPECT_EQ(summary->termination, c.termination);
    EXPECT_EQ(summary->details, c.details);
    EXPECT_EQ(summary->frames, c.frames);
  }
}

TEST(CrashReportParse, WithoutALineFeedOrAnObjectHeaderThereIsNoReport) {
  // In order: no line feed, a header that is a list, one that is a text, an object cut in two by
  // the line feed, an empty header, and no bytes at all. Unlike a broken body, a broken header
  // leaves nothing to report.
  for (std::string bytes : {std::string(R"({"name":"Tolvane"})"), std::string("[1]\n{}"),
                            std::string("\"Tolvane\"\n{}"), std::string("{\"name\":\n{}"),
                            std::string("\n{}"), std::string()}) {
    EXPECT_EQ(CrashReports::parse(bytes, "Tolvane-1.ips"), std::nullopt) << bytes;
  }
}

TEST(CrashReportParse, FormatsFramesBySymbolOrOffset) {
  // The valid indexes are 0 and 1. Index 5, index -1, an index given as text and a missing index
  // all yield "?" instead of a name.
  const Strings images = {"Tolvane", "libc.so.6"};
  struct Case {
    std::string frame;
    std::string expected;
  } cases[] = {
      {R"({"imageIndex":0,"imageOffset":4096})", "Tolvane +4096"},
      {R"({"imageIndex":5,"imageOffset":4096})", "? +4096"},
      {R"({"imageIndex":-1,"imageOffset":4096})", "? +4096"},
      {R"({"imageIndex":1,"symbol":"abort","imageOffset":7})", "libc.so.6 abort"},
      {R"({"imageIndex":1})", "libc.so.6 +0"},
      {R"({"imageIndex":"1","imageOffset":"12"})", "? +0"},
      {R"({"imageOffset":18446744073709551615})", "? +18446744073709551615"},
  };
  // A symbol wins over an offset, and an offset that is missing or not a number counts as 0. The
  // last row holds 2^64 - 1, which fits no signed 64-bit integer, so the offset has to be read as
  // unsigned.
  for (const Case& c : cases) {
    EXPECT_EQ(CrashReports::formatFrame(nlohmann::json::parse(c.frame), images), c.expected)
        << c.frame;
  }
}

TEST(CrashReportSummary, JsonLeavesOutAbsentExceptionAndTermination) {
  Summary summary{"Tolvane-1.ips", "Tolvane",   "t",      "os",    "app",
                  std::nullopt,    "SIGNAL: 9", {"a: b"}, {"? +0"}};
  // Comparing the dumped text fixes the order of the keys as well. A plain nlohmann::json object
  // sorts its keys and would put "appVersion" first.
  EXPECT_EQ(
      APICoding::encodeJSON(summary).dump(),
      R"({"file":"Tolvane-1.ips","process":"Tolvane","timestamp":"t","osVersion":"os",)"
      R"("appVersion":"app","termination":"SIGNAL: 9","details":["a: b"],"frames":["? +0"]})");
  // A null exception and a missing termination decode alike, to an optional without a value.
  auto decoded = APICoding::decodeJSON<Summary>(nlohmann::json::parse(
      R"({"file":"f","process":"p","timestamp":"","osVersion":"","appVersion":"",)"
      R"("exception":null,"details":[],"frames":[]})"));
  EXPECT_EQ(decoded, (Summary{"f", "p", "", "", "", std::nullopt, std::nullopt, {}, {}}));
  // The same object without "appVersion". Texts that are not optional must be present even when
  // empty, so decoding throws instead of filling one in.
  EXPECT_ANY_THROW(APICoding::decodeJSON<Summary>(nlohmann::json::parse(
      R"({"file":"f","process":"p","timestamp":"","osVersion":"","details":[],"frames":[]})")));
}

// ---- The scanner ---------------------------------------------------------------------------

TEST(CrashReportSources, TheProductsAreItsLinuxFoldersAndProcessNames) {
  testing::ScopedEnvironment environment;
  environment.set("XDG_STATE_HOME", "/state");
  CrashReports::Sources sources = CrashReports::productSources();
  // The user's folder comes before the system's. The order matters, since reports of equal time
  // keep the order of their folders.
  EXPECT_EQ(sources.folders, (std::vector<fs::path>{"/state/quillbox/DiagnosticReports",
                                                    "/var/log/quillbox/DiagnosticReports"}));
  // The scan compares names with their letter case, so both "Tolvane" and "tolvane" have to be
  // listed. Other names may be in the list without failing this test.
  for (const char* name : {"Tolvane", "Brakken", "fskitd", "tolvane", "mount.Brakken"}) {
    EXPECT_NE(std::find(sources.processNames.begin(), sources.processNames.end(), name),
              sources.processNames.end())
        << name;
  }
  // HOME has to go too, being the usual base of the state folder when XDG_STATE_HOME is unset.
  // With neither there is no user folder, and the system folder remains alone.
  environment.unset("XDG_STATE_HOME");
  environment.unset("HOME");
  EXPECT_EQ(CrashReports::productSources().folders,
            std::vector<fs::path>{"/var/log/quillbox/DiagnosticReports"});
}

// Works on the path without opening the file, so it can be used on a FIFO as well. The assertion
// leaves just this function when it fails; the calling test goes on.
void setModificationTime(const fs::path& file, Date time) {
  UnixTime unix = unixTime(time);
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  timespec times[2] = {{unix.seconds, unix.nanoseconds}, {unix.seconds, unix.nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

using testing::fileText;

// A minimal report of `process`.
std::string reportOf(const std::string& process) { return R"({"name":")" + process + "\"}\n{}"; }

// Gives each test two report folders and a manual clock. Ages are counted back from a clock that
// stands still, so a file can be placed exactly on the edge of the window.
class CrashReportsScanTest : public ::testing::Test {
 protected:
  // Writes a report named `name` into `folder`, modified `age` before now.
  void writeReport(const fs::path& folder, const std::string& name, std::chrono::nanoseconds age,
                   const std::string& content = "") {
    fs::create_directories(folder);
    // Empty content stands for a minimal valid report, so an empty file cannot be written this
    // way. The temporary stream closes at the end of this statement; were it still open, a later
    // flush would replace the modification time set next.
    std::ofstream(folder / name) << (content.empty() ? reportOf(name) : content);
    setModificationTime(folder / name, clock_.now() - age);
  }

  // Keeps the order of the summaries, so comparing the names also checks the sorting.
  Strings files(const std::vector<Summary>& summaries) {
    Strings names;
    for (const Summary& summary : summaries) names.push_back(summary.file);
    return names;
  }

  CrashReports reports(std::vector<fs::path> folders) {
    return CrashReports(clock_, journal_, {std::move(folders), {"Tolvane", "Brakken", "Saffel"}});
  }

  // The order of the members matters: the folders and the tool's path are derived from dir_,
  // command_ is built on clock_, and journal_ on command_.
  testing::TempDir dir_;
  const fs::path user_ = dir_ / "user";
  const fs::path system_ = dir_ / "system";
  testing::ManualClock clock_;
  Command command_{clock_};
  // A journal whose tool is not installed.
  CoredumpJournal journal_{command_, (dir_ / "no-coredumpctl").string()};
};

TEST_F(CrashReportsScanTest, KeepsReportsOfTheProductsProcessesByNameAndExtension) {
  writeReport(user_, "Tolvane-2024-01-01-000000.ips", 1h);
  writeReport(system_, "Brakken-2024-01-01-000000.ips", 2h);
  writeReport(user_, "brakken-2024-01-01.ips", 1h);     // letter case differs
  writeReport(user_, "Tolvane-2024-01-01.IPS", 1h);     // extension in capitals
  writeReport(user_, "Tolvane2024-01-01.ips", 1h);      // no "-" after the name
  writeReport(user_, "Tolvane-2024-01-01.ips.gz", 1h);  // another extension
  writeReport(user_, "Other-2024-01-01.ips", 1h);       // another process
  writeReport(user_, ".Saffel-hidden.ips", 1h);         // does not start with the name
  writeReport(user_, "Saffel-.ips", 3h);                // a name and "-" suffice
  // The ages of 1, 2 and 3 hours give this order across both folders. The other files have the
  // same age as the first, so their names alone keep them out.
  EXPECT_EQ(
      files(reports({user_, system_}).recent(7, 10)),
      (Strings{"Tolvane-2024-01-01-000000.ips", "Brakken-2024-01-01-000000.ips", "Saffel-.ips"}));
}

TEST_F(CrashReportsScanTest, TakesTheNewestWithinTheWindowUpToTheLimit) {
  // The ages run from 1 to 12 hours, alternating between the folders. The ten newest are therefore
  // five from each, which comes out right just when the limit is applied after the folders are
  // merged.
  for (int i = 0; i < 12; ++i) {
    writeReport(i % 2 == 0 ? user_ : system_, "Tolvane-" + std::to_string(i) + ".ips",
                std::chrono::hours(i + 1));
  }
  // A report exactly seven days old is already outside the window; one that is a second younger is
  // inside. That makes 12 + 1 = 13 reports when the limit does not cut.
  writeReport(user_, "Tolvane-at-cutoff.ips", 7 * 24h);
  writeReport(system_, "Tolvane-after-cutoff.ips", 7 * 24h - 1s);
  Strings newest;
  for (int i = 0; i < 10; ++i) newest.push_back("Tolvane-" + std::to_string(i) + ".ips");
  EXPECT_EQ(files(reports({user_, system_}).recent(7, 10)), newest);

  std::vector<Summary> all = reports({user_, system_}).recent(7, 100);
  EXPECT_EQ(all.size(), 13u);
  EXPECT_EQ(all.back().file, "Tolvane-after-cutoff.ips");
  EXPECT_EQ(reports({user_, system_}).recent(7, 0), std::vector<Summary>{});
}

TEST_F(CrashReportsScanTest, EqualTimesKeepTheFolderOrder) {
  // The system folder's report is written first, yet comes last, because user_ is the first folder
  // handed to the scanner. Directory iteration has no fixed order of its own, so "b" before "c"
  // also expects the names within one folder to be ordered.
  writeReport(system_, "Tolvane-a.ips", 1h);
  writeReport(user_, "Tolvane-b.ips", 1h);
  writeReport(user_, "Tolvane-c.ips", 1h);
  EXPECT_EQ(files(reports({user_, system_}).recent(7, 10)),
            (Strings{"Tolvane-b.ips", "Tolvane-c.ips", "Tolvane-a.ips"}));
}

TEST_F(CrashReportsScanTest, UnreadableReportsAreDroppedWithoutReplacement) {
  writeReport(user_, "Tolvane-newest.ips", 1h, "no line feed");
  writeReport(user_, "Tolvane-second.ips", 2h);
  writeReport(user_, "Tolvane-third.ips", 3h);
  // A FIFO named like a report: reading it would wait for a writer forever.
  ASSERT_EQ(mkfifo((user_ / "Tolvane-fifo.ips").c_str(), 0600), 0);
  setModificationTime(user_ / "Tolvane-fifo.ips", clock_.now() - 90min);
  // The limit picks files before they are read. By age the order is newest (1 h), fifo (90 min),
  // second (2 h), third (3 h), so a limit of 3 takes the first three, two of which give no report.
  // The third does not move up into a free place. A folder that does not exist is passed over.
  EXPECT_EQ(files(reports({dir_ / "missing", user_}).recent(7, 3)),
            (Strings{"Tolvane-second.ips"}));
}

TEST(CrashReportsSharedFolder, WhatAnotherUserPlantsNeitherHangsNorFloodsTheScan) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "acting as another user needs root";
  testing::TempDir dir;
  const fs::path shared = testing::makeSharedFolder(dir, "reports");
  // Each entry is named like a report but would stall or swell a plain read: the FIFO waits for a
  // writer, /dev/zero has no end, and the last file is 64 MB of zeros.
  ASSERT_EQ(testing::runShellAsOtherUser(
                "cd '" + shared.string() +
                "' && mkfifo Tolvane-fifo.ips && ln -s /dev/zero Tolvane-zero.ips && "
                "truncate -s 64M Tolvane-huge.ips"),
            0);
  std::ofstream(shared / "Tolvane-real.ips") << reportOf("Tolvane");
  SystemClock clock;
  Command command(clock);
  CoredumpJournal journal(command, (dir / "no-coredumpctl").string());
  CrashReports scanner(clock, journal, {{shared}, {"Tolvane"}});
  auto begin = std::chrono::steady_clock::now();
  // The window of 100000 days and the limit of 10 are wide enough for all four entries, so neither
  // age nor count can explain why just one comes back.
  std::vector<Summary> summaries = scanner.recent(100000, 10);
  // Measured on the real steady clock, as a blocking read would not show on a manual one.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].file, "Tolvane-real.ips");
}

TEST(CrashReportsSharedFolder, ReadsOnlyTheUsersAndRootsOwnFilesAndNeverFollowsALink) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "acting as another user needs root";
  testing::TempDir dir;
  const fs::path shared = testing::makeSharedFolder(dir, "reports");
  // A private file of this user that looks like a report, and a report of this user.
  fs::create_directories(dir / "private");
  fs::permissions(dir / "private", fs::perms::owner_all);
  const fs::path secret = dir / "private" / "session.json";
  // The target is itself a well-formed report of the product. Were the link followed, a second
  // summary would appear and the count below would fail.
  std::ofstream(secret) << R"({"name":"Tolvane","app_version":"token-of-the-user"})"
                        << "\n{}";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(shared / "Tolvane-mine.ips") << reportOf("Tolvane");
  // Another user's link to it and report of their own, named as reports of the product.
  ASSERT_EQ(testing::runShellAsOtherUser(
                "cd '" + shared.string() + "' && ln -s '" + secret.string() +
                "' Tolvane-link.ips && "
                "printf '{\"name\":\"Tolvane\",\"app_version\":\"planted\"}\\n{}' > "
                "Tolvane-planted.ips"),
            0);

  SystemClock clock;
  Command command(clock);
  CoredumpJournal journal(command, (dir / "no-coredumpctl").string());
  CrashReports scanner(clock, journal, {{shared}, {"Tolvane"}});
  std::vector<Summary> summaries = scanner.recent(7, 10);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].file, "Tolvane-mine.ips");

  // The same, should a link of this user's own stand in a report's place: it is not followed.
  fs::create_symlink(secret, dir / "user-link");
  fs::create_directories(dir / "own");
  // Renaming a symbolic link moves the link itself, not its target. Ownership is no obstacle in
  // this folder, so the empty result comes from the rule about links.
  fs::rename(dir / "user-link", dir / "own" / "Tolvane-own-link.ips");
  CrashReports ownFolder(clock, journal, {{dir / "own"}, {"Tolvane"}});
  EXPECT_EQ(ownFolder.recent(7, 10), std::vector<Summary>{});
}

// ---- The system's crash records ----------------------------------------------------------

TEST(CoredumpJournalParse, ReadsRecordsFromEitherOutputForm) {
  using Record = CoredumpJournal::Record;
  // The same instant as the records' "time" of 1704067200123456 microseconds: 1704067200 seconds
  // and 123456 microseconds, the latter written here as 123456000 nanoseconds.
  const Date time = *dateFromUnixTime(1704067200, 123456000);  // 2024-01-01T00:00:00.123456Z
  const std::string one =
      R"({"time":1704067200123456,"pid":42,"uid":1000,"gid":1000,"sig":11,"corefile":"present",)"
      R"("exe":"/usr/libexec/quillbox/tolvane","size":4096})";
  struct Case {
    std::string what;
    std::string output;
    std::vector<Record> expected;
  } cases[] = {
      {"an array", "[" + one + "]", {{time, "tolvane", 11}}},
      {"one object per line",
       one + "\nnot json\n" + one + "\n",
       {{time, "tolvane", 11}, {time, "tolvane", 11}}},
      {"a replaced program",
       R"x([{"time":1704067200123456,"exe":"/usr/bin/tolvane-client (deleted)","sig":6}])x",
       {{time, "tolvane-client", 6}}},
      {"no signal and no program",
       R"([{"time":1704067200123456,"sig":null}])",
       {{time, "", std::nullopt}}},
      {"a time that is not a count of microseconds",
       R"([{"time":"2024-01-01","exe":"/a"},{"time":-1,"exe":"/b"},{"exe":"/c"},1])",
       {}},
      {"nothing", "", {}},
  };
  // The process is the last part of "exe", without the " (deleted)" that Linux appends once the
  // file of a running program has been replaced. A missing program or signal leaves its field
  // empty, whereas a time that is missing, negative or not a number drops the whole record.
  for (const Case& c : cases) {
    EXPECT_EQ(CoredumpJournal::parseRecords(c.output), c.expected) << c.what;
  }
}

TEST(CoredumpJournal, AsksTheToolSinceTheCutoffAndKeepsTheProductsProcesses) {
  testing::TempDir dir;
  testing::ManualClock clock;
  Command command(clock);
  const fs::path tool = dir / "coredumpctl";
  const fs::path arguments = dir / "arguments";
  // The script notes its arguments, prints two records and exits with 1. The records count all the
  // same, so the exit status alone must not discard the output.
  testing::writeScript(
      tool, "echo \"$@\" > '" + arguments.string() + "'\n" +
                R"(echo '[{"time":1704067200000000,"exe":"/usr/sbin/mount.Brakken","sig":11},)"
                R"({"time":1704067200000000,"exe":"/usr/bin/bash","sig":11}]'; exit 1)");
  CoredumpJournal journal(command, tool.string());
  // Half a second past a full second. The query below asks from 1703462400, rounded down, so that
  // no record between the full second and the cutoff is lost.
  const Date since = *dateFromUnixTime(1703462400, 500000000);
  EXPECT_EQ(
      journal.records(since, {"mount.Brakken"}),
      (std::vector<CoredumpJournal::Record>{{*dateFromUnixTime(1704067200), "mount.Brakken", 11}}));
  EXPECT_EQ(fileText(arguments), "--json=short --since=@1703462400 list\n");
}

TEST_F(CrashReportsScanTest, CrashRecordsJoinTheReportsByTime) {
  const fs::path tool = dir_ / "coredumpctl";
  const fs::path asked = dir_ / "asked";
  UnixTime now = unixTime(clock_.now());
  // Whole seconds suffice, since the expected timestamp below is formatted from the same clock: 2
  // h is 7200 seconds, scaled to microseconds.
  auto microsecondsAgo = [&](std::chrono::hours age) {
    return std::to_string((now.seconds - age.count() * 3600) * 1000000);
  };
  // The script ignores --since and also prints a record 200 hours old. Seven days are 168 hours,
  // so the scanner has to apply the window to the records itself.
  testing::writeScript(tool, "echo asked >> '" + asked.string() + "'\necho '[" + R"({"time":)" +
                                 microsecondsAgo(2h) +
                                 R"(,"exe":"/opt/Saffel","sig":11},{"time":)" +
                                 microsecondsAgo(200h) + R"(,"exe":"/opt/Saffel","sig":6}]')");
  CoredumpJournal journal(command_, tool.string());
  writeReport(user_, "Tolvane-newer.ips", 1h);
  writeReport(user_, "Tolvane-older.ips", 3h);
  CrashReports scanner(clock_, journal, {{user_}, {"Tolvane", "Saffel"}});

  std::vector<Summary> summaries = scanner.recent(7, 10);
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].file, "Tolvane-newer.ips");
  // A crash record brings no file, system version, app version or frames. Signal 11 appears by its
  // name in the exception field.
  EXPECT_EQ(summaries[1], (Summary{"",
                                   "Saffel",
                                   APICoding::formatDate(clock_.now() - 2h),
                                   "",
                                   "",
                                   "SIGSEGV",
                                   std::nullopt,
                                   {},
                                   {}}));
  EXPECT_EQ(summaries[2].file, "Tolvane-older.ips");

  EXPECT_EQ(scanner.recent(7, 0), std::vector<Summary>{});
  // The script appends a line on each run, so a single line shows that just the first call of
  // recent started the tool.
  EXPECT_EQ(fileText(asked), "asked\n");  // a limit of 0 asks nothing
}

// Where systemd-coredump records crashes, a crash of a process of this test is found.
TEST(CoredumpJournalSystem, FindsTheCrashOfAProcessOfThisTest) {
  if (access("/usr/bin/coredumpctl", X_OK) != 0) {
    GTEST_SKIP() << "coredumpctl is not installed here: without a running journal and a kernel "
                    "core pattern that hands crashes to systemd-coredump it would record nothing";
  }
  std::string pattern;
  std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
  // Both are needed: the kernel has to hand the core to systemd-coredump, and a journal has to be
  // there to take the record.
  if (pattern.find("systemd-coredump") == std::string::npos ||
      !fs::exists("/run/systemd/journal/socket")) {
    GTEST_SKIP() << "the kernel does not hand crashes to systemd-coredump here (core pattern \""
                 << pattern << "\") or no journal runs";
  }
  SystemClock clock;
  Command command(clock);
  // One second of slack, so that a record whose time was cut to a coarser unit still counts as
  // later.
  const Date before = clock.now() - 1s;
  Command::Output crashed = command.run(DIAGNOSTICS_CRASHER, {}, 30s);
  // For a process ended by a signal the status is the signal's number. Anything else means the
  // helper did not crash as intended, and waiting for its record would be pointless.
  ASSERT_EQ(crashed.status, SIGSEGV) << crashed.text;

  CoredumpJournal journal = CoredumpJournal::forThisSystem(command);
  // Without any folder, what is found can come from the journal alone.
  CrashReports scanner(clock, journal, {{}, {"diagnostics_crasher"}});
  std::optional<Summary> found;
  // systemd-coredump writes its record some time after the process has ended, so the scan is
  // repeated for up to 30 seconds. Crashes of the same program from earlier runs are told apart by
  // their timestamp.
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const Summary& summary : scanner.recent(1, 10)) {
          if (APICoding::parseDate(summary.timestamp) >= before) found = summary;
        }
        return found.has_value();
      },
      30s));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->process, "diagnostics_crasher");
  EXPECT_EQ(found->exception, "SIGSEGV");
  EXPECT_TRUE(found->frames.empty());
}

}  // namespace
}  // namespace varnel
