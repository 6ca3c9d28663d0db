// The drive's host and the fake drive server as programs: what their command lines refuse and
// say, and how the host ends when it is told to stop while it is still starting.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/clock.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/file_text.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kHost = DRIVE_HOST_PATH;
constexpr const char* kServer = FAKE_DRIVE_SERVER_PATH;

// A program started with `arguments`, its standard error and output going to one file, its
// standard input read from `input` (a file), with XDG_RUNTIME_DIR set to `runtime`.
class Program {
 public:
  Program(const std::filesystem::path& folder, const std::string& program,
          const std::vector<std::string>& arguments, const std::string& input = "")
      : output_(folder / ("output-" + std::to_string(++runs_))) {
    std::filesystem::path inputFile = output_.string() + ".in";
    std::ofstream(inputFile) << input;
    FileDescriptor in(::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC));
    FileDescriptor out(::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::string> command = {"-c",
                                        "exec \"$@\" 2>&1",
                                        "sh",
                                        "/usr/bin/env",
                                        "XDG_RUNTIME_DIR=" + (folder / "run").string(),
                                        program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::filesystem::create_directories(folder / "run");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    child_.emplace("/bin/sh", command, in.get(), out.get());
  }

  testing::ChildProcess& child() { return *child_; }
  int wait() { return child_->wait(); }
  std::string output() const { return testing::fileText(output_); }

 private:
  static inline int runs_ = 0;
  std::filesystem::path output_;
  std::optional<testing::ChildProcess> child_;
};

class DriveHostTest : public ::testing::Test {
 protected:
  // The host with --server and --container set; waits for it and answers its status.
  int host(const std::vector<std::string>& arguments, const std::string& input = "") {
    Program program(dir_.path(), kHost, withAccount(arguments), input);
    int status = program.wait();
    EXPECT_EQ(status, 0) << program.output();
    return status;
  }
  std::vector<std::string> withAccount(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all = {"--server", api_, "--container", (dir_ / "host").string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }

  testing::TempDir dir_;
  testing::FakeDriveServer server_;
  std::string api_ = server_.baseURL().absoluteString() + "/";
};

TEST_F(DriveHostTest, CommandLineMistakesAreNamed) {
  const std::string container = (dir_ / "host").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--cache-mib", "abc", "--container", container, "ls"},
       "--cache-mib takes a whole number of MiB (at least 1), got 'abc'"},
      {{"--cache-mib", "-5", "--container", container, "ls"},
       "--cache-mib takes a whole number of MiB (at least 1), got '-5'"},
      {{"--cache-mib", "12x", "--container", container, "ls"},
       "--cache-mib takes a whole number of MiB (at least 1), got '12x'"},
      {{"--cache-mib", "99999999999999999", "--container", container, "ls"},
       "--cache-mib takes at most 8796093022207 MiB, got '99999999999999999'"},
      {{"--upload-delay", "abc", "--container", container, "ls"},
       "--upload-delay takes a number of seconds from 0 to 86400, got 'abc'"},
      {{"--upload-delay", "-1", "--container", container, "ls"},
       "--upload-delay takes a number of seconds from 0 to 86400, got '-1'"},
      {{"--upload-delay", "nan", "--container", container, "ls"},
       "--upload-delay takes a number of seconds from 0 to 86400, got 'nan'"},
      {{"--server", "127.0.0.1:8080", "--container", container, "ls"},
       "--server takes the API's address (https://..., or http:// to this machine), got "
       "'127.0.0.1:8080'"},
      {{"--server", "http://example.test/api/", "--container", container, "ls"},
       "--server takes the API's address (https://..., or http:// to this machine), got "
       "'http://example.test/api/'"},
      {{"--web", "web.example.test", "--container", container, "link", "a"},
       "--web takes the web application's address (http:// or https://), got 'web.example.test'"},
      {{"--container", container, "frob"}, "unknown command 'frob'"},
      {{"frob"}, "unknown command 'frob'"},
      // The arguments are checked before the account is asked anything.
      {{"--container", container, "put"}, "put takes LOCAL PATH"},
      {{"--container", container, "put", "a"}, "put takes LOCAL PATH"},
      {{"--container", container, "ls", "a", "b"}, "ls takes [PATH]"},
      {{"--container", container, "sums", "a"}, "sums takes no arguments"},
      {{"open-link"}, "open-link takes URL"},
  };
  for (const Case& c : cases) {
    Program program(dir_.path(), kHost, c.arguments);
    EXPECT_EQ(program.wait(), 2) << c.message;
    EXPECT_THAT(program.output(), StartsWith("drive_host: " + c.message + "\nusage: drive_host"));
  }
  // Nothing was made on the way.
  EXPECT_FALSE(std::filesystem::exists(container));
}

TEST_F(DriveHostTest, AFailedStepSaysWhatWentWrongInWords) {
  const std::string closed = testing::closedLoopbackURL().absoluteString();
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    std::string message;
  } cases[] = {
      {{"--server", closed, "--container", (dir_ / "host").string(), "sign-in", "a@example.org"},
       "secret\n",
       "drive_host: cannot connect to the server at " + closed +
           ": nothing accepts connections there (is the server running, and is --server its "
           "address?)\n"},
      {{"open-link", api_ + "s/0123456789abcdef01234567#not-a-secret"},
       "",
       "drive_host: the link's secret (the part after '#') is not valid: copy the whole link\n"},
  };
  for (const Case& c : cases) {
    Program program(dir_.path(), kHost, c.arguments, c.input);
    EXPECT_EQ(program.wait(), 1) << c.message;
    EXPECT_EQ(program.output(), c.message);
  }
}

TEST_F(DriveHostTest, TheFakeServerProgramRefusesWhatIsNoNumber) {
  for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
           {"--faults", "abc"}, {"--faults", "0.5x"}, {"--faults", "2"}, {"--devices", "2x"}}) {
    Program program(dir_.path(), kServer, arguments);
    // A server that took them would serve until it is stopped.
    EXPECT_EQ(program.child().waitFor(30s), 2) << arguments[1];
    EXPECT_THAT(program.output(), StartsWith("usage: fake_drive_server")) << arguments[1];
  }
}

TEST_F(DriveHostTest, ATerminationSignalEndsAStartThatWaitsForTheServer) {
  const std::string recoveryKey = (dir_ / "recovery-key").string();
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  ASSERT_EQ(host({"set-up", recoveryKey}), 0);
  // Where the start waits: for the account's keys, or for the first pull of the server's changes.
  struct Case {
    const char* hanging;
    int signal;
  } cases[] = {{"keys/bundle", SIGINT}, {"sync/changes", SIGTERM}};
  std::filesystem::path mountPoint = dir_ / "mount";
  std::filesystem::create_directories(mountPoint);
  for (const Case& c : cases) {
    testing::ScriptedAnswer hang;
    hang.hangs = true;
    server_.script("GET", c.hanging, hang);
    const std::size_t before = server_.count("GET", c.hanging);
    Program serving(dir_.path(), kHost, withAccount({"serve", mountPoint.string()}));
    ASSERT_TRUE(testing::eventually([&] { return server_.count("GET", c.hanging) > before; }))
        << serving.output();
    serving.child().signal(c.signal);
    // The request would hang for minutes: the host ends long before, as a host told to stop.
    EXPECT_EQ(serving.child().waitFor(30s), 0) << c.hanging << ": " << serving.output();
    EXPECT_THAT(serving.output(), ::testing::Not(HasSubstr("mounted"))) << c.hanging;
    server_.releaseHangs();
  }
}

// A host serving files told to stop ends within 5 s, whatever server call of its uploader is
// under way: a completion, the look-up of a node, the abort of a session that never answer, or
// nothing at all right after an upload finished.
TEST_F(DriveHostTest, ATerminationSignalEndsAServingHostWhoseServerCallsHang) {
  const std::string recoveryKey = (dir_ / "recovery-key").string();
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  ASSERT_EQ(host({"set-up", recoveryKey}), 0);
  // The host keeps the real time: the server's part addresses must be valid in it.
  server_.withState([](testing::FakeDriveState& state) { state.now = SystemClock().now(); });
  std::filesystem::path mountPoint = dir_ / "mount";
  std::filesystem::create_directories(mountPoint);
  struct Case {
    const char* what;
    const char* method;
    const char* pathPattern;  // empty: nothing hangs, the upload finishes
  } cases[] = {
      {"a completion that never answers", "POST", "uploads/[^/]+/complete"},
      {"a new session that never answers", "POST", "uploads"},
      {"uploads just finished", "", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pattern = c.pathPattern;
    if (!pattern.empty()) {
      testing::ScriptedAnswer hang;
      hang.hangs = true;
      hang.times = 0;
      server_.scriptMatching(c.method, pattern, hang);
    }
    Program serving(dir_.path(), kHost,
                    withAccount({"--upload-delay", "0", "serve", mountPoint.string()}));
    ASSERT_TRUE(testing::eventually([&] {
      return serving.output().find("mounted") != std::string::npos;
    })) << serving.output();
    const std::string name = "file-" + std::to_string(++index) + ".txt";
    const std::size_t before = pattern.empty() ? 0 : server_.requestCount();
    std::ofstream(mountPoint / name) << "saved before the host is told to stop";
    if (pattern.empty()) {
      // Done: the server has the file.
      ASSERT_TRUE(testing::eventually([&] {
        return server_.count("POST", "uploads") >= static_cast<std::size_t>(index) &&
               server_.withState([](testing::FakeDriveState& state) {
                 std::size_t completed = 0;
                 for (const auto& [id, session] : state.uploads.sessions) {
                   completed += session.state == testing::FakeUpload::State::completed;
                 }
                 return completed;
               }) >= 1;
      })) << serving.output();
    } else {
      const std::regex route(pattern);
      ASSERT_TRUE(testing::eventually([&] {
        std::vector<testing::RecordedRequest> requests = server_.requests();
        for (std::size_t at = before; at < requests.size(); ++at) {
          if (requests[at].method == c.method && std::regex_match(requests[at].path, route)) {
            return true;
          }
        }
        return false;
      })) << serving.output();
    }
    serving.child().signal(SIGTERM);
    EXPECT_EQ(serving.child().waitFor(5s), 0) << serving.output();
    if (serving.child().waitFor(0ms) == std::nullopt) {
      serving.child().signal(SIGKILL);
      serving.wait();
      ::system(("fusermount3 -u -z " + mountPoint.string() + " 2>/dev/null").c_str());
    }
    server_.clearScripts();
    server_.releaseHangs();
  }
}

}  // namespace
}  // namespace varnel
