// The drive's host and the fake drive server as programs: what their command lines refuse and
// say, how the host ends when it is told to stop while it is still starting, and how it keeps,
// completes and lets the user drop the account's keys.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/keys/keychain_key_store.h"
#include "Varnel/keys/stored_account_keys.h"
#include "Varnel/models/device_keys.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/secret_store.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/file_text.h"
#include "tests/support/fuse_volume/fuse_connection.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kHost = DRIVE_HOST_PATH;
constexpr const char* kServer = FAKE_DRIVE_SERVER_PATH;
// What the host says a reset costs wherever it offers one.
constexpr const char* kResetCost =
    "a reset makes every file sealed before it unreadable on every device, for good, and the "
    "recovery key of before useless";

// Whether this process can serve a real mount.
bool canMount() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

// What a mount test writes and then looks for in all the server received.
const std::string kSecretName = "Salaries 2025.xlsx";
const std::string kSecretContent = "Alice 120000; Bob 98000; Carol 143000";

// A program started with `arguments`, its standard error and output going to one file, its
// standard input read from `input` (a file), with XDG_RUNTIME_DIR set to `runtime`.
class Program {
 public:
  // `environment` holds NAME=VALUE settings for the program on top of this process's.
  Program(const std::filesystem::path& folder, const std::string& program,
          const std::vector<std::string>& arguments, const std::string& input = "",
          const std::vector<std::string>& environment = {})
      : output_(folder / ("output-" + std::to_string(++runs_))) {
    std::filesystem::path inputFile = output_.string() + ".in";
    std::ofstream(inputFile) << input;
    FileDescriptor in(::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC));
    start(folder, program, arguments, in.get(), environment);
  }
  // The same with standard input read from `input`, an open descriptor (a terminal, say) that the
  // caller keeps.
  Program(const std::filesystem::path& folder, const std::string& program,
          const std::vector<std::string>& arguments, int input)
      : output_(folder / ("output-" + std::to_string(++runs_))) {
    start(folder, program, arguments, input, {});
  }

  testing::ChildProcess& child() { return *child_; }
  int wait() { return child_->wait(); }
  std::string output() const { return testing::fileText(output_); }

 private:
  void start(const std::filesystem::path& folder, const std::string& program,
             const std::vector<std::string>& arguments, int input,
             const std::vector<std::string>& environment) {
    FileDescriptor out(::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<std::string> command = {"-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/env",
                                        "XDG_RUNTIME_DIR=" + (folder / "run").string()};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::filesystem::create_directories(folder / "run");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    child_.emplace("/bin/sh", command, input, out.get());
  }

  static inline int runs_ = 0;
  std::filesystem::path output_;
  std::optional<testing::ChildProcess> child_;
};

// Whether a thread of process `pid` waits in the kernel (state D) in a write to its FUSE device:
// an invalidation that the kernel holds until the lock of a folder is free.
bool waitsInAFuseWrite(pid_t pid) {
  const std::filesystem::path process = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(process / "task", error)) {
    const std::string stat = testing::fileText(task.path() / "stat");
    const std::size_t state = stat.rfind(") ");
    if (state == std::string::npos || stat.compare(state + 2, 1, "D") != 0) continue;
    // "number descriptor ..." in hexadecimal, of the call the thread waits in.
    std::istringstream call(testing::fileText(task.path() / "syscall"));
    long number = -1;
    std::string descriptor;
    call >> number >> descriptor;
    if ((number != SYS_write && number != SYS_writev) || !descriptor.starts_with("0x")) continue;
    const std::filesystem::path file = std::filesystem::read_symlink(
        process / "fd" / std::to_string(std::stoul(descriptor, nullptr, 16)), error);
    if (!error && file == "/dev/fuse") return true;
  }
  return false;
}

class DriveHostTest : public ::testing::Test {
 protected:
  // The host with --server and --container set; waits for it and answers its status.
  int host(const std::vector<std::string>& arguments, const std::string& input = "") {
    Program program(dir_.path(), kHost, withAccount(arguments), input);
    int status = program.wait();
    EXPECT_EQ(status, 0) << program.output();
    return status;
  }
  std::vector<std::string> withAccount(const std::vector<std::string>& arguments,
                                       const std::string& container = "host") const {
    std::vector<std::string> all = {"--server", api_, "--container", (dir_ / container).string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }
  // The host's exit status and all it printed, whatever the status.
  std::pair<int, std::string> attempt(const std::vector<std::string>& arguments,
                                      const std::string& input = "",
                                      const std::string& container = "host") {
    Program program(dir_.path(), kHost, withAccount(arguments, container), input);
    int status = program.wait();
    return {status, program.output()};
  }
  // The server's clock follows the real one, as the server program's does: the upload sessions it
  // hands out are then not expired for the host, whose clock is the real one.
  void serverOnRealTime() {
    server_.withState([](testing::FakeDriveState& state) {
      state.now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    });
  }
  // A signed-up device whose account is set up, with "note.txt" on the drive.
  void signedUpWithANote(const std::string& recoveryKey) {
    serverOnRealTime();
    std::ofstream(dir_ / "note.txt") << "Earlier note\n";
    ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
    ASSERT_EQ(host({"set-up", recoveryKey}), 0);
    ASSERT_EQ(host({"put", (dir_ / "note.txt").string(), "note.txt"}), 0);
  }
  // Every later sign-in answer of the server names another user than the one signed up.
  void signInsNameAnotherUser() {
    testing::ScriptedAnswer otherUser;
    otherUser.handled = true;
    otherUser.rewrite = [](testing::FakeResponse& answer) {
      nlohmann::json body = nlohmann::json::parse(answer.body);
      body["user"]["id"] = "5f0c1a2b3c4d5e6f70818294";
      answer.body = body.dump();
    };
    server_.script("POST", "auth/sign-in", otherUser);
  }
  // A signed-up device whose account is set up, its drive (still empty) served at dir_/"mount".
  // Check HasFailure() after it.
  std::unique_ptr<Program> servingASetUpDrive() {
    serverOnRealTime();
    EXPECT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
    EXPECT_EQ(host({"set-up", (dir_ / "recovery-key").string()}), 0);
    std::filesystem::create_directories(dir_ / "mount");
    auto serving = std::make_unique<Program>(dir_.path(), kHost,
                                             withAccount({"serve", (dir_ / "mount").string()}));
    EXPECT_TRUE(testing::eventually([&] {
      return serving->output().find("mounted") != std::string::npos;
    })) << serving->output();
    return serving;
  }

  // Whether this device's secret store holds account keys.
  bool holdsAccountKeys() const {
    return std::filesystem::exists(dir_ / "host" / "secrets" / "app.quillbox.keys@master-key");
  }
  using ServerKeys = std::pair<std::optional<KeyBundle>, DeviceKeys>;
  ServerKeys serverKeys() {
    return server_.withState([](testing::FakeDriveState& state) {
      return ServerKeys{state.keyBundle, state.deviceKeys};
    });
  }
  void serveKeys(const ServerKeys& keys) {
    server_.withState([&](testing::FakeDriveState& state) {
      state.keyBundle = keys.first;
      state.deviceKeys = keys.second;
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
      {{"--container", container, "reset", "123456", "now"}, "reset takes CODE [--yes]"},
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
    EXPECT_EQ(program.child().waitFor(testing::kPatience), 2) << arguments[1];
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

// The user id of a sign-in is the server's word. A server that names another user, shows no keys
// for it and accepts the set-up the host then advises takes nothing from the keys held: after the
// honest sign-in the earlier file opens here without recovery.
TEST_F(DriveHostTest, ALyingSignInTakesNothingFromTheKeysHeld) {
  signedUpWithANote((dir_ / "recovery-key").string());
  const ServerKeys honest = serverKeys();
  serveKeys({std::nullopt, DeviceKeys{"65a1b2c3d4e5f60718290000", std::nullopt, std::nullopt}});
  signInsNameAnotherUser();
  ASSERT_EQ(host({"sign-in", "demo@example.test"}, "a demo password\n"), 0);
  auto [status, output] = attempt({"ls"});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(output, HasSubstr("run set-up KEY-FILE"));
  ASSERT_EQ(host({"set-up", (dir_ / "other-recovery-key").string()}), 0);

  serveKeys(honest);
  ASSERT_EQ(host({"sign-in", "demo@example.test"}, "a demo password\n"), 0);
  auto [catStatus, content] = attempt({"cat", "note.txt"});
  EXPECT_EQ(catStatus, 0);
  EXPECT_EQ(content, "Earlier note\n");
}

// With the server showing other keys, or none, for good, every message names a command that exists
// and says waiting will not help; the keys held are dropped by the user's reset (or sign-out, when
// the server holds nothing to reset) and by nothing else, and set-up then runs again.
TEST_F(DriveHostTest, DisputedKeysGoOnlyByTheUsersResetOrSignOut) {
  signedUpWithANote((dir_ / "recovery-key").string());
  for (bool serverHasKeys : {true, false}) {
    SCOPED_TRACE(serverHasKeys ? "other keys on the server" : "no keys on the server");
    server_.withState([&](testing::FakeDriveState& state) {
      if (serverHasKeys) {
        state.keyBundle->ownerProofHash =
            base64URLEncode(AccountKeys(SymmetricKey::random(32)).ownerProofHash());
      } else {
        state.keyBundle.reset();
      }
    });
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"ls"}, {"set-up", (dir_ / "new-key").string()}}) {
      auto [status, output] = attempt(command);
      EXPECT_EQ(status, 1) << command[0];
      EXPECT_THAT(output, HasSubstr("reset-code and then reset CODE")) << command[0];
      EXPECT_THAT(output, HasSubstr(kResetCost)) << command[0];
      EXPECT_TRUE(holdsAccountKeys());
    }
    auto [status, output] = attempt({"reset-code"});
    if (serverHasKeys) {
      ASSERT_EQ(status, 0) << output;
      EXPECT_THAT(output, HasSubstr("Run reset CODE"));
      EXPECT_TRUE(holdsAccountKeys());
      const std::string code =
          server_.withState([](testing::FakeDriveState& state) { return *state.keyResetCode; });
      ASSERT_EQ(host({"reset", code, "--yes"}), 0);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_THAT(output, HasSubstr("waiting will not change that: run sign-out"));
      EXPECT_TRUE(holdsAccountKeys());
      ASSERT_EQ(host({"sign-out"}), 0);
      EXPECT_EQ(attempt({"ls"}).second, "drive_host: not signed in: run sign-up or sign-in\n");
      ASSERT_EQ(host({"sign-in", "demo@example.test"}, "a demo password\n"), 0);
    }
    EXPECT_FALSE(holdsAccountKeys());
    const std::string newKey =
        (dir_ / (serverHasKeys ? "recovery-key-2" : "recovery-key-3")).string();
    ASSERT_EQ(host({"set-up", newKey}), 0);
    // What the keys of before sealed is gone with them: a new file is written under the new ones.
    const std::string later = serverHasKeys ? "later.txt" : "later-2.txt";
    ASSERT_EQ(host({"put", (dir_ / "note.txt").string(), later}), 0);
    EXPECT_EQ(attempt({"cat", later}).second, "Earlier note\n");
  }
}

// The server stored the set-up, and its answer was lost: the next command works with the keys the
// set-up kept and says the recovery key was never shown; a retry shows it, and it opens the account
// on a new device.
TEST_F(DriveHostTest, ASetUpWhoseAnswerWasLostIsCompletedAndShowsItsRecoveryKey) {
  const std::string recoveryKey = (dir_ / "recovery-key").string();
  serverOnRealTime();
  std::ofstream(dir_ / "note.txt") << "Earlier note\n";
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  testing::ScriptedAnswer lost;
  lost.handled = true;
  lost.dropsConnection = true;
  server_.script("POST", "keys/setup", lost);
  EXPECT_EQ(attempt({"set-up", recoveryKey}).first, 1);
  EXPECT_FALSE(std::filesystem::exists(recoveryKey));

  auto [status, output] = attempt({"put", (dir_ / "note.txt").string(), "note.txt"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_THAT(output, HasSubstr("its recovery key was never shown: run set-up KEY-FILE"));
  ASSERT_EQ(host({"set-up", recoveryKey}), 0);
  EXPECT_THAT(attempt({"ls"}).second, ::testing::Not(HasSubstr("never shown")));
  // Nothing but the key file holds the recovery key in the clear.
  const std::string shown = testing::fileText(recoveryKey);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "host")) {
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "secrets") continue;
    EXPECT_THAT(testing::fileText(entry.path()), ::testing::Not(HasSubstr(shown.substr(0, 20))))
        << entry.path();
  }

  const auto [token, userId] = server_.withState([](testing::FakeDriveState& state) {
    return std::pair{state.addDevice(), state.user.id};
  });
  ASSERT_EQ(attempt({"adopt", token, userId}, "", "second").first, 0);
  auto [recovered, said] = attempt({"recover", recoveryKey}, "", "second");
  EXPECT_EQ(recovered, 0) << said;
  EXPECT_EQ(attempt({"cat", "note.txt"}, "", "second").second, "Earlier note\n");
}

// A set-up whose request never reached the server left no keys there and showed no recovery key,
// so none exists: what the host then advises is set-up again, never a recovery, and set-up run
// again completes and writes the recovery key.
TEST_F(DriveHostTest, ASetUpThatNeverReachedTheServerIsRunAgainNotRecovered) {
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  const std::string recoveryKey = (dir_ / "recovery-key").string();
  testing::ScriptedAnswer unreached;
  unreached.response = testing::FakeResponse::error(503, "Try later");
  server_.script("POST", "keys/setup", unreached);
  auto [failed, why] = attempt({"set-up", recoveryKey});
  EXPECT_EQ(failed, 1) << why;
  EXPECT_FALSE(std::filesystem::exists(recoveryKey));
  ASSERT_FALSE(serverKeys().first.has_value());

  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ls"}, {"put", (dir_ / "recovery-key-copy").string(), "a.txt"}, {"reset-code"}}) {
    auto [status, output] = attempt(command);
    EXPECT_EQ(status, 1) << command[0] << ": " << output;
    EXPECT_THAT(output, HasSubstr("set-up KEY-FILE")) << command[0];
    EXPECT_THAT(output, ::testing::Not(HasSubstr("recover"))) << command[0];
  }
  auto [status, output] = attempt({"set-up", recoveryKey});
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(std::filesystem::exists(recoveryKey));
  EXPECT_TRUE(serverKeys().first.has_value());
}

// A command's key check is held by the server while another process resets the account and runs a
// set-up that never reaches the server: this device keeps that set-up pending, and no recovery key
// of the account exists. The command that then finds no keys, and every later one, tells the user
// to run set-up again, which sends that same set-up and shows its recovery key; never recover.
TEST_F(DriveHostTest, ASetUpThatNeverReachedTheServerIsAdvisedToRunAgainNotToRecover) {
  const std::string recoveryKey = (dir_ / "recovery-key").string();
  serverOnRealTime();
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  ASSERT_EQ(host({"set-up", (dir_ / "first-recovery-key").string()}), 0);
  std::filesystem::path note = dir_ / "note.txt";
  std::ofstream(note) << "Earlier note\n";

  testing::ScriptedAnswer held;
  held.hangs = true;
  held.handled = true;
  server_.script("GET", "keys/device", held);
  const std::size_t before = server_.count("GET", "keys/device");
  Program putting(dir_.path(), kHost, withAccount({"put", note.string(), "note.txt"}));
  ASSERT_TRUE(testing::eventually([&] { return server_.count("GET", "keys/device") > before; }))
      << putting.output();
  ASSERT_EQ(host({"reset-code"}), 0);
  const std::string code =
      server_.withState([](testing::FakeDriveState& state) { return *state.keyResetCode; });
  ASSERT_EQ(host({"reset", code, "--yes"}), 0);
  testing::ScriptedAnswer refused;
  refused.response.status = 400;
  server_.script("POST", "keys/setup", refused);
  EXPECT_EQ(attempt({"set-up", recoveryKey}).first, 1);
  ASSERT_FALSE(serverKeys().first.has_value());
  ASSERT_EQ(hostKeys().loadPendingSetUps().size(), 1u);
  server_.releaseHangs();
  ASSERT_EQ(putting.child().waitFor(60s), 1) << putting.output();

  std::filesystem::create_directories(dir_ / "mount");
  std::vector<std::pair<std::string, std::string>> said = {{"put", putting.output()}};
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ls"}, {"put", note.string(), "note.txt"}, {"serve", (dir_ / "mount").string()}}) {
    auto [status, output] = attempt(command);
    EXPECT_EQ(status, 1) << command[0] << ": " << output;
    said.emplace_back(command[0], output);
  }
  for (const auto& [command, output] : said) {
    EXPECT_THAT(output, HasSubstr("set-up KEY-FILE")) << command << ": " << output;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("run recover"))) << command << ": " << output;
  }
  EXPECT_FALSE(serverReceived("Earlier note"));

  ASSERT_EQ(host({"set-up", recoveryKey}), 0);
  ASSERT_EQ(host({"put", note.string(), "note.txt"}), 0);
  const auto [token, userId] = server_.withState([](testing::FakeDriveState& state) {
    return std::pair{state.addDevice(), state.user.id};
  });
  ASSERT_EQ(attempt({"adopt", token, userId}, "", "second").first, 0);
  ASSERT_EQ(attempt({"recover", recoveryKey}, "", "second").first, 0);
  EXPECT_EQ(attempt({"cat", "note.txt"}, "", "second").second, "Earlier note\n");
}

// Another process of the device (a sign-out, a reset) removes the keys while the mount runs: the
// mount's next folder is refused, its next file waits, and nothing of either reaches the server
// until the keys are back, when the file goes encrypted.
TEST_F(DriveHostTest, AMountWhoseKeysAnotherProcessRemovesSendsNothingInTheClear) {
  if (!canMount()) GTEST_SKIP() << "needs root and /dev/fuse";
  std::unique_ptr<Program> served = servingASetUpDrive();
  ASSERT_FALSE(HasFailure());
  Program& serving = *served;
  const std::filesystem::path mountPoint = dir_ / "mount";

  std::optional<StoredAccountKeys> held = hostKeys().loadAccountKeys();
  ASSERT_TRUE(held);
  hostKeys().deleteAccountKeys();
  EXPECT_EQ(::mkdir((mountPoint / "Payroll").c_str(), 0700), -1);
  EXPECT_EQ(errno, EACCES);
  {
    std::ofstream file(mountPoint / kSecretName, std::ios::binary);
    file << kSecretContent;
  }
  ASSERT_TRUE(testing::eventually([&] {
    return serving.output().find("doesn't have the keys") != std::string::npos;
  })) << serving.output();
  EXPECT_EQ(server_.count("POST", "uploads"), 0u);
  EXPECT_FALSE(serverReceived(kSecretName));
  EXPECT_FALSE(serverReceived("Payroll"));
  EXPECT_FALSE(serverReceived(kSecretContent));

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
  EXPECT_FALSE(serverReceived(kSecretName));
  EXPECT_FALSE(serverReceived(kSecretContent));
  serving.child().signal(SIGTERM);
  EXPECT_EQ(serving.child().waitFor(testing::kPatience), 0) << serving.output();
}

// While the drive is served, another process signs the user out and in again, and the server then
// answers that the account has no key bundle (a lying server, or an honest one after a reset on
// another device). Whether the host's key ring had loaded the keys (a file was written before) or
// not (the drive was still empty), the host says that the sign-in it served under ended, and what
// is written into the mount reaches the server neither in the clear nor sealed under the keys of
// before.
class SignInUnderAMountTest : public DriveHostTest {
 protected:
  // Serves the drive (after writing a file into it when `loaded`, so that the host's key ring has
  // loaded the keys), then signs out and in again in another process, with the server answering
  // that the account has no key bundle; then writes a file into the mount.
  void signInEndsUnderTheMount(bool loaded) {
    if (!canMount()) GTEST_SKIP() << "needs root and /dev/fuse";
    std::unique_ptr<Program> served = servingASetUpDrive();
    ASSERT_FALSE(HasFailure());
    Program& serving = *served;
    const std::filesystem::path mountPoint = dir_ / "mount";
    if (loaded) {
      std::ofstream(mountPoint / "Earlier.txt") << "written while signed in";
      ASSERT_TRUE(testing::eventually([&] {
        return server_.withState([](testing::FakeDriveState& state) {
          for (const auto& [id, upload] : state.uploads.sessions) {
            if (upload.state == testing::FakeUpload::State::completed) return true;
          }
          return false;
        });
      })) << serving.output();
    }
    const std::size_t uploadsBefore = server_.count("POST", "uploads");

    ASSERT_EQ(host({"sign-out"}), 0);
    ASSERT_EQ(host({"sign-in", "demo@example.test"}, "a demo password\n"), 0);
    testing::ScriptedAnswer noBundle;
    noBundle.response = testing::FakeResponse::error(404, "No keys");
    noBundle.times = 0;
    server_.script("GET", "keys/bundle", noBundle);
    // Another process asks for the key state: the account has no bundle, says the server.
    attempt({"ls"});
    EXPECT_EQ(hostKeys().loadUnencryptedAccount(), std::nullopt);
    ASSERT_TRUE(testing::eventually([&] {
      return serving.output().find("sign-in this drive is served under has ended") !=
             std::string::npos;
    })) << serving.output();
    {
      std::ofstream file(mountPoint / kSecretName, std::ios::binary);
      file << kSecretContent;
    }
    ASSERT_TRUE(testing::eventually([&] {
      return serving.output().find("doesn't have the keys") != std::string::npos;
    })) << serving.output();
    EXPECT_EQ(server_.count("POST", "uploads"), uploadsBefore);
    EXPECT_FALSE(serverReceived(kSecretName));
    EXPECT_FALSE(serverReceived(kSecretContent));
    serving.child().signal(SIGTERM);
    EXPECT_EQ(serving.child().waitFor(30s), 0) << serving.output();
  }
};

// While the drive is served, another process signs the user out and in again, and the server then
// answers that the account has no key bundle (a lying server, or an honest one after a reset on
// another device). The host says that the sign-in it served under ended, and what is written into
// the mount reaches the server neither in the clear nor sealed under the keys of before.
TEST_F(SignInUnderAMountTest, AnEmptyDrivesHostHoldsItsWritesAndSendsNothingInTheClear) {
  signInEndsUnderTheMount(false);
}

TEST_F(SignInUnderAMountTest, AHostThatLoadedTheKeysSealsNothingUnderThemOnceSignedOut) {
  signInEndsUnderTheMount(true);
}

// A command's key check is held by the server while another process removes the keys: the command
// finds no keys when it writes, says so, and sends nothing of the file.
TEST_F(DriveHostTest, ACommandWhoseKeyCheckRacesARemovalOfTheKeysSendsNothingInTheClear) {
  const std::string name = "Salaries 2025.xlsx";
  const std::string content = "Alice 120000; Bob 98000; Carol 143000";
  serverOnRealTime();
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

  EXPECT_EQ(putting.child().waitFor(testing::kPatience), 1) << putting.output();
  EXPECT_THAT(putting.output(), HasSubstr("doesn't have the keys"));
  EXPECT_EQ(server_.count("POST", "uploads"), 0u);
  EXPECT_FALSE(serverReceived(name));
  EXPECT_FALSE(serverReceived(content));
}

// Faults of the device's own secret store stay until someone mends them: the start ends at once
// (well before the minute it waits for a failing server) with the fault and the store named, and
// without asking the server anything.
TEST_F(DriveHostTest, AFaultOfTheDevicesOwnStoreEndsTheStartAtOnce) {
  namespace fs = std::filesystem;
  const std::string kAccess =
      " refuses access (Keychain error 13: Permission denied): the folder and each file in it "
      "must be this user's own, with no access for group or others\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& secrets)> fault;
    // The message is "drive_host: " + lead + "this device's secret store <folder>" + rest.
    std::string lead;
    std::string rest;
  } cases[] = {
      {"a folder open to others",
       [](const fs::path& secrets) { fs::permissions(secrets, fs::perms(0755)); }, "", kAccess},
      {"a token file open to others",
       [](const fs::path& secrets) {
         fs::permissions(secrets / "app.quillbox.auth@default", fs::perms(0644));
       },
       "", kAccess},
      {"an emptied token file",
       [](const fs::path& secrets) {
         std::ofstream(secrets / "app.quillbox.auth@default", std::ios::trunc);
       },
       "",
       " holds a damaged item (data corrupted: The stored token pair is not the JSON of a token "
       "pair.)\n"},
      {"the secrets removed", [](const fs::path& secrets) { fs::remove_all(secrets); },
       "not signed in: ", " holds no sign-in; run sign-in\n"},
  };
  // One device signed up and set up, copied for each case (the copies keep the modes).
  const fs::path device = dir_ / "host";
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  ASSERT_EQ(host({"set-up", (dir_ / "recovery-key").string()}), 0);
  int copies = 0;
  auto copy = [&] {
    fs::path container = dir_ / ("copy-" + std::to_string(++copies));
    fs::copy(device, container, fs::copy_options::recursive);
    return container;
  };
  auto on = [&](const fs::path& container, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--server", api_, "--container", container.string()});
    return arguments;
  };
  // An untouched copy works.
  Program listing(dir_.path(), kHost, on(copy(), {"ls"}));
  ASSERT_EQ(listing.wait(), 0) << listing.output();

  fs::path mountPoint = dir_ / "mount";
  fs::create_directories(mountPoint);
  for (const Case& c : cases) {
    fs::path container = copy();
    c.fault(container / "secrets");
    server_.clearLog();

    Program serving(dir_.path(), kHost, on(container, {"serve", mountPoint.string()}));
    EXPECT_EQ(serving.child().waitFor(testing::kPatience), 1) << c.name << ": " << serving.output();
    EXPECT_EQ(serving.output(), "drive_host: " + c.lead + "this device's secret store " +
                                    (container / "secrets").string() + c.rest)
        << c.name;
    EXPECT_EQ(server_.count("GET", "keys/bundle"), 0u) << c.name;
  }
}

// A server that answers with a passing failure, breaks the connection or is down is waited for,
// and the host says what it waits for and for how long at most, once.
TEST_F(DriveHostTest, AStartWaitsForAFailingServerAndSaysSo) {
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  struct Case {
    const char* name;
    testing::ScriptedAnswer failure;
    std::string said;
  } cases[] = {
      {"busy",
       {.response = testing::FakeResponse::error(503, "Try later"), .times = 3},
       "drive_host: waiting up to 60 s for the server: the server at " + api_ +
           " refused: Try later\n"},
      {"connection broken",
       {.response = testing::FakeResponse::json(200, {{"padding", std::string(4096, 'x')}}),
        .dropsConnection = true,
        .times = 3},
       "drive_host: waiting up to 60 s for the server: the connection to the server at " + api_ +
           " broke off\n"},
  };
  for (const Case& c : cases) {
    server_.script("GET", "keys/bundle", c.failure);
    const std::size_t before = server_.count("GET", "keys/bundle");
    Program listing(dir_.path(), kHost, withAccount({"ls"}));
    // Once the server answers, the start goes on to what it finds: no keys set up yet.
    EXPECT_EQ(listing.wait(), 1) << c.name;
    EXPECT_EQ(listing.output(), c.said +
                                    "drive_host: end-to-end encryption is not set up for this "
                                    "account: run set-up KEY-FILE\n")
        << c.name;
    EXPECT_EQ(server_.count("GET", "keys/bundle"), before + 4) << c.name;
  }

  // A server that is down: the host waits for it, saying so, until it is told to stop.
  const std::string closed = testing::closedLoopbackURL().absoluteString();
  std::filesystem::path mountPoint = dir_ / "mount";
  std::filesystem::create_directories(mountPoint);
  Program serving(
      dir_.path(), kHost,
      {"--server", closed, "--container", (dir_ / "host").string(), "serve", mountPoint.string()});
  const std::string said =
      "drive_host: waiting up to 60 s for the server: cannot connect to the "
      "server at " +
      closed +
      ": nothing accepts connections there (is the server running, and is "
      "--server its address?)\n";
  EXPECT_TRUE(testing::eventually([&] { return serving.output() == said; })) << serving.output();
  serving.child().signal(SIGTERM);
  EXPECT_EQ(serving.child().waitFor(testing::kPatience), 0) << serving.output();
  EXPECT_EQ(serving.output(), said);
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
    // The sanitized build's leak check at the exit takes seconds of its own on a busy machine,
    // which is no time of the host's stop.
    Program serving(dir_.path(), kHost,
                    withAccount({"--upload-delay", "0", "serve", mountPoint.string()}), "",
                    {"ASAN_OPTIONS=detect_leaks=0"});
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

// A process that made a mount namespace of its own while the drive was mounted (a service with a
// private /tmp, `unshare -m`, another test's script) holds a copy of the mount, which the host's
// unmount does not reach: told to stop, the host ends without waiting for the copy's holder (who
// lives for 10 minutes), and the copy then answers that its connection is gone instead of waiting
// for a host that serves no more.
TEST_F(DriveHostTest, ATerminationSignalEndsAHostWhoseMountAnotherNamespaceHoldsACopyOf) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 ||
      ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root, /dev/fuse and unshare";
  }
  ASSERT_EQ(host({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n"), 0);
  ASSERT_EQ(host({"set-up", (dir_ / "recovery-key").string()}), 0);
  std::filesystem::path mountPoint = dir_ / "mount";
  std::filesystem::create_directories(mountPoint);
  Program serving(dir_.path(), kHost, withAccount({"serve", mountPoint.string()}));
  ASSERT_TRUE(testing::eventually([&] {
    return serving.output().find("mounted") != std::string::npos;
  })) << serving.output();
  struct stat served {};
  ASSERT_EQ(::stat(mountPoint.c_str(), &served), 0);

  // The copy's holder writes its process number once its namespace, with the copy, exists.
  const std::filesystem::path pidFile = dir_ / "copy-pid";
  testing::ChildProcess copyHolder(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c",
       "echo $$ >\"$0.new\" && mv \"$0.new\" \"$0\" && exec sleep 600", pidFile.string()});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(pidFile); }));
  const std::filesystem::path copy = "/proc/" +
                                     std::to_string(std::stoi(testing::fileText(pidFile))) +
                                     "/root" + mountPoint.string();
  struct stat copied {};
  ASSERT_EQ(::stat(copy.c_str(), &copied), 0) << std::strerror(errno);
  ASSERT_EQ(copied.st_dev, served.st_dev) << "the other namespace holds no copy of the mount";

  serving.child().signal(SIGTERM);
  EXPECT_EQ(serving.child().waitFor(testing::kPatience), 0) << serving.output();
  if (serving.child().waitFor(0ms) == std::nullopt) {
    serving.child().signal(SIGKILL);
    serving.wait();
    ::system(("fusermount3 -u -z " + mountPoint.string() + " 2>/dev/null").c_str());
  }
  // Asked of the connection itself: a stat may be answered from the kernel's cache.
  struct statfs afterwards {};
  EXPECT_EQ(::statfs(copy.c_str(), &afterwards), -1);
  EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);
}

// A reset makes what the keys sealed unreadable everywhere, so it goes ahead only on the user's
// word: "reset" typed on the terminal, or --yes on the command line. Without a terminal, or with
// another answer, nothing is reset: the server and this device keep the keys, and the code stays
// good for the reset the user then confirms.
TEST_F(DriveHostTest, AResetGoesAheadOnlyOnceTheUserConfirmedWhatItCosts) {
  signedUpWithANote((dir_ / "recovery-key").string());
  ASSERT_EQ(host({"reset-code"}), 0);
  const std::string code =
      server_.withState([](testing::FakeDriveState& state) { return *state.keyResetCode; });
  // A terminal as the host's standard input: what is written to its other side is typed.
  int typing = -1;
  int terminalSide = -1;
  ASSERT_EQ(::openpty(&typing, &terminalSide, nullptr, nullptr, nullptr), 0);
  FileDescriptor keyboard(typing);
  FileDescriptor terminal(terminalSide);
  auto typed = [&](const std::string& line) {
    Program resetting(dir_.path(), kHost, withAccount({"reset", code}), terminal.get());
    EXPECT_EQ(::write(keyboard.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const int status = resetting.wait();
    return std::pair{status, resetting.output()};
  };
  const std::string prompt = "drive_host: " + std::string(kResetCost) + ". Type reset to go on: ";

  struct Case {
    const char* what;
    std::pair<int, std::string> outcome;
    std::string said;
  } cases[] = {
      {"no terminal", attempt({"reset", code}),
       "drive_host: nothing was reset: " + std::string(kResetCost) +
           ". Standard input is not a terminal, so nobody can confirm it here: run reset CODE "
           "--yes to reset all the same\n"},
      {"another answer", typed("yes\n"),
       prompt + "drive_host: nothing was reset (the answer was not reset)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome.first, 1) << c.what;
    EXPECT_EQ(c.outcome.second, c.said) << c.what;
    EXPECT_TRUE(serverKeys().first.has_value()) << c.what;
    EXPECT_TRUE(holdsAccountKeys()) << c.what;
  }

  auto [status, output] = typed("reset\n");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, prompt +
                        "Reset the account's keys and removed this device's. Run set-up "
                        "KEY-FILE to set up new ones.\n");
  EXPECT_FALSE(serverKeys().first.has_value());
  EXPECT_FALSE(holdsAccountKeys());
}

// Sign-out says what it did with the keys: before any sign-in there was nothing to sign out of;
// under a sign-in that named another user, the keys held were set aside, not removed, and it says
// where they stay and how to remove them, which then holds.
TEST_F(DriveHostTest, SignOutSaysWhatBecameOfTheKeys) {
  auto [freshStatus, fresh] = attempt({"sign-out"}, "", "fresh");
  EXPECT_EQ(freshStatus, 0) << fresh;
  EXPECT_EQ(fresh, "Nobody was signed in here, so there was nothing to sign out of.\n");

  signedUpWithANote((dir_ / "recovery-key").string());
  const std::string userId =
      server_.withState([](testing::FakeDriveState& state) { return state.user.id; });
  signInsNameAnotherUser();
  ASSERT_EQ(host({"sign-in", "demo@example.test"}, "a demo password\n"), 0);
  const std::filesystem::path setAside =
      dir_ / "host" / "secrets" / "app.quillbox.keys@set-aside-keys";
  auto [status, output] = attempt({"sign-out"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output,
            "Signed out; this device held no keys of the account. The keys of another "
            "account (user " +
                userId +
                ") were not removed: a sign-in that named another user set them aside, "
                "and they stay on this disk in " +
                setAside.string() +
                " until that account signs in here again. To remove them for good, sign "
                "in here as that account and run sign-out, or delete that file.\n");
  EXPECT_TRUE(std::filesystem::exists(setAside));

  // The way it names: that account signs in and out.
  ASSERT_EQ(host({"sign-in", "demo@example.test"}, "a demo password\n"), 0);
  auto [again, said] = attempt({"sign-out"});
  EXPECT_EQ(again, 0) << said;
  EXPECT_EQ(said, "Signed out; this device's keys of the account were removed.\n");
  EXPECT_FALSE(std::filesystem::exists(setAside));
  EXPECT_FALSE(holdsAccountKeys());
}

// The fake server program stands in for the mail: the code a reset asks for is printed on its
// output, and the way out through reset-code and reset CODE completes with it.
TEST_F(DriveHostTest, TheFakeServerProgramPrintsTheCodeItEMailsAndTheResetTakesIt) {
  Program server(dir_.path(), kServer, {});
  std::string port;
  ASSERT_TRUE(testing::eventually([&] {
    const std::string said = server.output();
    const std::size_t end = said.find('\n');
    if (end == std::string::npos) return false;
    port = said.substr(0, end);
    return true;
  }));
  const std::vector<std::string> account = {"--server", "http://127.0.0.1:" + port + "/api/",
                                            "--container", (dir_ / "mailed").string()};
  auto run = [&](std::vector<std::string> arguments, const std::string& input = "") {
    arguments.insert(arguments.begin(), account.begin(), account.end());
    Program program(dir_.path(), kHost, arguments, input);
    const int status = program.wait();
    return std::pair{status, program.output()};
  };
  ASSERT_EQ(run({"sign-up", "Demo User", "demo@example.test"}, "a demo password\n").first, 0);
  ASSERT_EQ(run({"set-up", (dir_ / "mailed-key").string()}).first, 0);
  auto [asked, answer] = run({"reset-code"});
  ASSERT_EQ(asked, 0) << answer;
  EXPECT_THAT(answer, StartsWith("A reset code was e-mailed to you"));

  std::smatch mail;
  std::string printed;
  ASSERT_TRUE(testing::eventually([&] {
    printed = server.output();
    static const std::regex line(
        "e-mail to demo@example\\.test: your key reset code is ([0-9]{6}); it expires at "
        "[0-9-]+ [0-9:]+ UTC\n");
    return std::regex_search(printed, mail, line);
  })) << printed;
  auto [reset, said] = run({"reset", mail[1].str(), "--yes"});
  EXPECT_EQ(reset, 0) << said;
  server.child().signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

// What a user meets when a file of the container is in the way is a sentence that says which file
// and what to do, not the library's text.
TEST_F(DriveHostTest, AContainerThatCannotBeUsedIsNamedInWords) {
  signedUpWithANote((dir_ / "recovery-key").string());
  std::ofstream(dir_ / "a-file") << "not a folder";
  const std::filesystem::path database = dir_ / "host" / "drive.sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(database.string() + suffix);
  }
  std::ofstream(database) << std::string(8192, 'x');

  struct Case {
    std::string container;
    std::string said;
  } cases[] = {
      {"a-file/host", "drive_host: cannot make or use " + (dir_ / "a-file" / "host").string() +
                          ": a part of that path is a file, not a folder\n"},
      {"host", "drive_host: the drive's database " + database.string() +
                   " is damaged, or another file is in its place, and cannot be read. Moving it "
                   "away lets the next start make a new one from the server's copy of the drive; "
                   "what this device had not uploaded yet is then left out\n"},
  };
  for (const Case& c : cases) {
    auto [status, output] = attempt({"ls"}, "", c.container);
    EXPECT_EQ(status, 1) << c.container;
    EXPECT_EQ(output, c.said) << c.container;
  }
  // The way out it names.
  std::filesystem::rename(database, dir_ / "damaged.sqlite");
  auto [status, content] = attempt({"cat", "note.txt"});
  EXPECT_EQ(status, 0) << content;
  EXPECT_EQ(content, "Earlier note\n");
}

// A host that starts while the server cannot be reached serves what it holds, and says why the
// server's changes are not there yet in a sentence.
TEST_F(DriveHostTest, AStartWithoutTheServerSaysSoInWords) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs root and /dev/fuse";
  }
  signedUpWithANote((dir_ / "recovery-key").string());
  const std::string closed = testing::closedLoopbackURL().absoluteString();
  std::filesystem::path mountPoint = dir_ / "mount";
  std::filesystem::create_directories(mountPoint);
  Program serving(
      dir_.path(), kHost,
      {"--server", closed, "--container", (dir_ / "host").string(), "serve", mountPoint.string()});
  ASSERT_TRUE(testing::eventually([&] {
    return serving.output().find("mounted") != std::string::npos;
  })) << serving.output();
  serving.child().signal(SIGTERM);
  EXPECT_EQ(serving.child().waitFor(30s), 0) << serving.output();
  EXPECT_THAT(serving.output(),
              HasSubstr("drive_host: the server's changes could not be fetched at the start: "
                        "cannot connect to the server at " +
                        closed +
                        ": nothing accepts connections there (is the server running, and is "
                        "--server its address?). The drive shows what this device holds and "
                        "fetches them once the server answers\n"));
  EXPECT_THAT(serving.output(), ::testing::Not(HasSubstr("cannotConnect")));
}

// A host killed with SIGKILL ends within 15 s, and so does what an application waits for in its
// mount, also when an application's rename over a file waits for the server and an invalidation
// of that folder waits in the kernel behind the rename (for the folder's lock the rename holds):
// the guard of the mount ends the FUSE session, which fails the rename and lets the stuck thread
// of the host go. A host started again takes the dead mount over and serves the mount point.
TEST_F(DriveHostTest, AKilledHostFreesTheApplicationsWaitingOnItAndTheMount) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs root and /dev/fuse";
  }
  signedUpWithANote((dir_ / "recovery-key").string());
  std::ofstream(dir_ / "draft.txt") << "Later draft\n";
  ASSERT_EQ(host({"put", (dir_ / "draft.txt").string(), "draft.txt"}), 0);
  const std::filesystem::path mountPoint = dir_ / "mount";
  std::filesystem::create_directories(mountPoint);
  auto deviceOf = [](const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << std::strerror(errno);
    return status.st_dev;
  };
  const dev_t folder = deviceOf(mountPoint);
  auto mounted = [](Program& serving) {
    return testing::eventually(
        [&] { return serving.output().find("mounted") != std::string::npos; });
  };
  struct Case {
    const char* what;
    bool renameWaits;
  } cases[] = {{"a rename waits for the server, an invalidation behind it", true},
               {"nothing under way", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Program serving(dir_.path(), kHost, withAccount({"serve", mountPoint.string()}));
    ASSERT_TRUE(mounted(serving)) << serving.output();
    // Should the host stay, this frees what it holds, so that the test ends.
    const testing::FuseConnection session(deviceOf(mountPoint));
    std::optional<testing::ChildProcess> application;
    if (c.renameWaits) {
      // The move waits on the server; the trash of the file it replaces went through before it,
      // and comes back to the host as a remote change of the folder.
      testing::ScriptedAnswer hang;
      hang.hangs = true;
      hang.times = 0;
      server_.scriptMatching("PATCH", "nodes/[^/]+", hang);
      application.emplace("/bin/mv",
                          std::vector<std::string>{"-f", (mountPoint / "draft.txt").string(),
                                                   (mountPoint / "note.txt").string()});
      ASSERT_TRUE(testing::eventually([&] { return waitsInAFuseWrite(serving.child().pid()); }))
          << serving.output();
    }

    serving.child().signal(SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    auto left = [&] {
      return std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()));
    };
    const std::optional<int> hostEnded = serving.child().waitFor(left());
    const std::optional<int> renameReturned =
        application ? application->waitFor(left()) : std::optional<int>(0);
    if (!hostEnded || !renameReturned) session.abort();
    EXPECT_EQ(hostEnded, 128 + SIGKILL) << serving.output();
    EXPECT_TRUE(renameReturned.has_value()) << "the application still waits for its rename";
    serving.wait();
    if (application) application->wait();
    server_.clearScripts();
    // The dead mount answers that its server is gone: nothing written there meanwhile goes to the
    // folder beneath, where the next mount would hide it.
    struct statfs statistics {};
    EXPECT_EQ(::statfs(mountPoint.c_str(), &statistics), -1);
    EXPECT_EQ(errno, ENOTCONN) << std::strerror(errno);

    Program again(dir_.path(), kHost, withAccount({"serve", mountPoint.string()}));
    const bool servesAgain = mounted(again);
    if (!servesAgain) session.detachMounts();
    ASSERT_TRUE(servesAgain) << again.output();
    EXPECT_NE(deviceOf(mountPoint), folder);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mountPoint)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ::testing::Contains("draft.txt")) << again.output();
    again.child().signal(SIGTERM);
    EXPECT_EQ(again.child().waitFor(30s), 0) << again.output();
  }
  server_.releaseHangs();
}

}  // namespace
}  // namespace varnel
