// The drive's host and the fake drive server as programs: what their command lines refuse and
// say, and how the host ends when it is told to stop while it is still starting.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Varnel/keys/keychain_key_store.h"
#include "Varnel/keys/stored_account_keys.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/secret_store.h"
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

  // The server's dates run by the real clock, so that the host finds the addresses it hands out
  // valid: an upload the host starts goes all the way.
  void serveOnTheRealClock() {
    server_.withState([](testing::FakeDriveState& state) {
      state.now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    });
  }

  // The host's key store, as another process of the same device opens it.
  KeychainKeyStore hostKeys() const {
    return KeychainKeyStore(std::make_shared<FileSecretStore>(dir_ / "host" / "secrets"),
                            "app.quillbox.keys");
  }

  // Whether anything the server received holds `text`: a request's path or body, or the object
  // of an upload.
  bool serverReceived(const std::string& text) {
    for (const testing::RecordedRequest& request : server_.requests()) {
      if (request.decodedPath.find(text) != std::string::npos) return true;
      if (request.body.find(text) != std::string::npos) return true;
    }
    std::vector<std::string> uploadIds = server_.withState([](testing::FakeDriveState& state) {
      std::vector<std::string> ids;
      for (const auto& [id, upload] : state.uploads.sessions) ids.push_back(id);
      return ids;
    });
    for (const std::string& uploadId : uploadIds) {
      for (const auto& [number, part] : server_.storage().parts(uploadId)) {
        if (std::string(part.bytes.begin(), part.bytes.end()).find(text) != std::string::npos) {
          return true;
        }
      }
    }
    return false;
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

// Another process of the device (a sign-out, a reset) removes the keys while the mount runs: the
// mount's next folder is refused, its next file waits, and nothing of either reaches the server
// until the keys are back, when the file goes encrypted.
TEST_F(DriveHostTest, AMountWhoseKeysAnotherProcessRemovesSendsNothingInTheClear) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs root and /dev/fuse";
  }
  const std::string name = "Salaries 2025.xlsx";
  const std::string content = "Alice 120000; Bob 98000; Carol 143000";
  serveOnTheRealClock();
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  ASSERT_EQ(host({"set-up", (dir_ / "recovery-key").string()}), 0);
  std::filesystem::path mountPoint = dir_ / "mount";
  std::filesystem::create_directories(mountPoint);
  Program serving(dir_.path(), kHost, withAccount({"serve", mountPoint.string()}));
  ASSERT_TRUE(testing::eventually([&] {
    return serving.output().find("mounted") != std::string::npos;
  })) << serving.output();

  std::optional<StoredAccountKeys> held = hostKeys().loadAccountKeys();
  ASSERT_TRUE(held);
  hostKeys().deleteAccountKeys();
  EXPECT_EQ(::mkdir((mountPoint / "Payroll").c_str(), 0700), -1);
  EXPECT_EQ(errno, EACCES);
  {
    std::ofstream file(mountPoint / name, std::ios::binary);
    file << content;
  }
  ASSERT_TRUE(testing::eventually([&] {
    return serving.output().find("doesn't have the keys") != std::string::npos;
  })) << serving.output();
  EXPECT_EQ(server_.count("POST", "uploads"), 0u);
  EXPECT_FALSE(serverReceived(name));
  EXPECT_FALSE(serverReceived("Payroll"));
  EXPECT_FALSE(serverReceived(content));

  // The keys come back (recovered by another process): the waiting file goes, encrypted.
  hostKeys().saveAccountKeys(*held);
  ASSERT_TRUE(testing::eventually([&] {
    return server_.withState([](testing::FakeDriveState& state) {
      for (const auto& [id, upload] : state.uploads.sessions) {
        if (upload.state == testing::FakeUpload::State::completed) return true;
      }
      return false;
    });
  })) << serving.output();
  EXPECT_FALSE(serverReceived(name));
  EXPECT_FALSE(serverReceived(content));
  serving.child().signal(SIGTERM);
  EXPECT_EQ(serving.child().waitFor(30s), 0) << serving.output();
}

// A command's key check is held by the server while another process removes the keys: the command
// finds no keys when it writes, says so, and sends nothing of the file.
TEST_F(DriveHostTest, ACommandWhoseKeyCheckRacesARemovalOfTheKeysSendsNothingInTheClear) {
  const std::string name = "Salaries 2025.xlsx";
  const std::string content = "Alice 120000; Bob 98000; Carol 143000";
  serveOnTheRealClock();
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  ASSERT_EQ(host({"set-up", (dir_ / "recovery-key").string()}), 0);
  std::filesystem::path local = dir_ / "local.txt";
  std::ofstream(local, std::ios::binary) << content;

  testing::ScriptedAnswer held;
  held.hangs = true;
  held.handled = true;
  server_.script("GET", "keys/bundle", held);
  const std::size_t before = server_.count("GET", "keys/bundle");
  Program putting(dir_.path(), kHost, withAccount({"put", local.string(), name}));
  ASSERT_TRUE(testing::eventually([&] { return server_.count("GET", "keys/bundle") > before; }))
      << putting.output();
  hostKeys().deleteAccountKeys();
  server_.releaseHangs();

  EXPECT_EQ(putting.child().waitFor(60s), 1) << putting.output();
  EXPECT_THAT(putting.output(), HasSubstr("doesn't have the keys"));
  EXPECT_EQ(server_.count("POST", "uploads"), 0u);
  EXPECT_FALSE(serverReceived(name));
  EXPECT_FALSE(serverReceived(content));
}

}  // namespace
}  // namespace varnel
