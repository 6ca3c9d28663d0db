// The `tolvane` program itself: how it starts, and a real mount of a FUSE file system registered
// as the product's type, through mount(8).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "Tolvane/listening_socket.h"
#include "Varnel/environment/drive_mount.h"
#include "tests/support/other_user.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "tests/tolvane/tolvane_test_support.h"

extern char** environ;

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kGroupId;
using testing::kUserId;
using ::testing::StartsWith;
using State = varnel::DriveMount::State;

const std::string kSuccess = "{\"id\":1,\"error\":null}\n";

// A running `tolvane` whose standard output and error are collected.
class HelperProcess final {
 public:
  // Runs `arguments[0]` with the others, SIGPIPE at its default action; `passedSocket`, when not
  // -1, becomes descriptor 3. With `outputClosed`, its standard output and error are a pipe that
  // nobody reads: the reading end is closed before it starts.
  explicit HelperProcess(const std::vector<std::string>& arguments, int passedSocket = -1,
                         bool outputClosed = false) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    varnel::FileDescriptor read_end(pipe_ends[0]);
    varnel::FileDescriptor write_end(pipe_ends[1]);
    if (outputClosed) read_end.reset();
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
    if (passedSocket >= 0) posix_spawn_file_actions_adddup2(&actions, passedSocket, 3);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    write_end.reset();
    if (outputClosed) return;
    reader_ = std::thread([this, fd = std::move(read_end)] {
      char buffer[4096];
      ssize_t count;
      while ((count = read(fd.get(), buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        log_.append(buffer, static_cast<std::size_t>(count));
      }
    });
  }
  ~HelperProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  // The exit status once the process has ended within `timeout` (128 + the signal for one ended
  // by a signal); nothing while it runs on.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    int status = 0;
    bool ended = testing::eventually(
        [&] { return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return std::nullopt;
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }
  std::string log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool waitForLog(const std::string& text) {
    return testing::eventually([&] { return log().find(text) != std::string::npos; });
  }
  long count(const std::string& text) const {
    std::string all = log();
    long found = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
      ++found;
    }
    return found;
  }

 private:
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::string log_;  // guarded by mutex_
  std::thread reader_;
};

class TolvaneProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directory(dir_ / "Volumes");
    std::ofstream(configPath_) << R"({"mountPoint":")" << mountPoint_ << R"(","source":")"
                               << (dir_ / "MountSource").string() << R"("})";
  }

  varnel::testing::TempDir dir_{testing::rootOnlyBase()};
  std::string socketPath_ = (dir_ / "tolvane.sock").string();
  std::string configPath_ = (dir_ / "tolvane.json").string();
  std::string mountPoint_ = (dir_ / "Volumes" / "Quillbox").string();
};

TEST_F(TolvaneProgramTest, ServesOnTheSocketSystemdPasses) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper starts only as root";
  std::string passed_path = (dir_ / "passed.sock").string();
  varnel::FileDescriptor passed = listenOn(passed_path, /*createFolder=*/false);
  // LISTEN_PID must name the helper itself: the shell's id, which exec keeps.
  HelperProcess helper(
      {"/bin/sh", "-c", "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" \"$@\"",
       testing::kTolvanePath, "--socket", socketPath_, "--config", configPath_, "--log-stderr"},
      passed.get());
  ASSERT_TRUE(helper.started());
  RunResult reply =
      testing::runAs(0, 0, testing::kClientPath, {"unmount", "--socket", passed_path});
  EXPECT_EQ(reply, (RunResult{0, kSuccess, false}));
  EXPECT_TRUE(helper.waitForLog("app.quillbox.mac.tolvane[TolvaneService] "));
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
}

TEST_F(TolvaneProgramTest, BindsItsOwnSocketWithoutSystemd) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper starts only as root";
  HelperProcess helper(
      {testing::kTolvanePath, "--socket", socketPath_, "--config", configPath_, "--log-stderr"});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(socketPath_); }));
  EXPECT_EQ(testing::runAs(0, 0, testing::kClientPath, {"unmount", "--socket", socketPath_}),
            (RunResult{0, kSuccess, false}));
  // A second helper on the same socket cannot start.
  RunResult second =
      testing::runAs(0, 0, testing::kTolvanePath,
                     {"--socket", socketPath_, "--config", configPath_, "--log-stderr"});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.output,
              HasSubstr("error: cannot start: another process already listens on " + socketPath_));
}

TEST_F(TolvaneProgramTest, DoesNotStartWithABadCommandLineOrConfiguration) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper starts only as root";
  std::filesystem::permissions(configPath_, std::filesystem::perms(0666));
  std::string truncated = (dir_ / "truncated.json").string();
  std::ofstream(truncated) << R"({"mountPoint":"/mnt/q)";
  std::string twice = (dir_ / "twice.json").string();
  std::ofstream(twice) << R"({"mountPoint":"/mnt/q","mountPoint":"/mnt/r"})";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  } cases[] = {
      {{"--socket"}, 2, "usage: tolvane [--socket PATH] [--config FILE] [--log-stderr]"},
      {{"--verbose"}, 2, "usage: tolvane"},
      {{"--socket", socketPath_, "--config", configPath_, "--log-stderr"},
       1,
       "error: cannot start: configuration " + configPath_ +
           ": must not be writable by its group or others"},
      {{"--socket", socketPath_, "--config", (dir_ / "missing.json").string(), "--log-stderr"},
       1,
       "No such file or directory"},
      {{"--socket", socketPath_, "--config", (dir_ / "fifo").string(), "--log-stderr"},
       1,
       "error: cannot start: configuration " + (dir_ / "fifo").string() + ": not a regular file"},
      {{"--socket", socketPath_, "--config", truncated, "--log-stderr"},
       1,
       "error: cannot start: configuration " + truncated +
           ": not valid JSON (line 1, column 22)\n"},
      {{"--socket", socketPath_, "--config", twice, "--log-stderr"},
       1,
       "error: cannot start: configuration " + twice + ": has the key \"mountPoint\" twice\n"},
  };
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);  // nobody ever writes to it
  for (const Case& c : cases) {
    RunResult result = testing::runAs(0, 0, testing::kTolvanePath, c.arguments);
    EXPECT_EQ(result.status, c.status) << c.output;
    EXPECT_THAT(result.output, HasSubstr(c.output));
  }
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
}

TEST_F(TolvaneProgramTest, DoesNotMakeTheFolderOfASocketItIsGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper starts only as root";
  std::string folder = (dir_ / "no-such-folder").string();
  RunResult result = testing::runAs(
      0, 0, testing::kTolvanePath,
      {"--socket", folder + "/tolvane.sock", "--config", configPath_, "--log-stderr"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output,
              HasSubstr("error: cannot start: the folder " + folder + " of the socket " + folder +
                        "/tolvane.sock does not exist\n"));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(TolvaneProgramTest, TheClientSaysWhenNoHelperListens) {
  // No socket file, and a socket file nobody listens on any more.
  varnel::FileDescriptor stale = listenOn(socketPath_, /*createFolder=*/false);
  stale.reset();
  for (const std::string& path : {(dir_ / "missing.sock").string(), socketPath_}) {
    RunResult result = testing::runAs(0, 0, testing::kClientPath, {"unmount", "--socket", path});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "tolvane-client: no helper listens on " + path +
                                 "; run the helper on it as root (tolvane --socket " + path +
                                 ")\n");
  }
}

TEST_F(TolvaneProgramTest, TheClientNamesTheArgumentItCannotUse) {
  const std::string usage =
      "usage: tolvane-client mount|unmount [--socket PATH] [--uid U] [--gid G]\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  } cases[] = {
      {{}, usage},
      {{"mount", "--uid", "abc"},
       "tolvane-client: --uid takes a numeric user id, got 'abc'\n" + usage},
      {{"mount", "--gid", "-1"},
       "tolvane-client: --gid takes a numeric group id, got '-1'\n" + usage},
      {{"mount", "--uid"}, "tolvane-client: --uid needs a value\n" + usage},
      {{"unmount", "--uid", "1000"}, "tolvane-client: --uid goes with mount only\n" + usage},
      {{"mount", "--user", "1000"}, "tolvane-client: unknown option '--user'\n" + usage},
      {{"eject"}, "tolvane-client: unknown command 'eject'\n" + usage},
  };
  for (const Case& c : cases) {
    RunResult result = testing::runAs(0, 0, testing::kClientPath, c.arguments);
    EXPECT_EQ(result.status, 2) << c.output;
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(TolvaneProgramTest, RefusesToStartWithoutRoot) {
  // A socket folder where an ordinary user could bind, so that nothing but the check stops it.
  std::vector<std::string> command;
  std::string socket_path;
  if (geteuid() == 0) {
    socket_path = (varnel::testing::makeSharedFolder(dir_, "shared") / "tolvane.sock").string();
    command = {"/usr/bin/setpriv",
               "--reuid",
               std::to_string(kUserId),
               "--regid",
               std::to_string(kGroupId),
               "--clear-groups",
               testing::copyForOtherUsers(testing::kTolvanePath, dir_.path())};
  } else {
    socket_path = socketPath_;
    command = {testing::kTolvanePath};
  }
  command.insert(command.end(), {"--socket", socket_path, "--config", configPath_, "--log-stderr"});
  HelperProcess helper(command);
  ASSERT_TRUE(helper.started());
  EXPECT_EQ(helper.waitForExit(varnel::testing::kPatience), 1);
  EXPECT_THAT(helper.log(), HasSubstr("error: cannot start: the mount helper must run as root\n"));
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

TEST_F(TolvaneProgramTest, UsersThatNeverReadTheirRepliesCostTheHelperLittleMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  // Freed memory counts as freed: the sanitizer build's quarantine would keep it resident.
  HelperProcess helper({"/usr/bin/env", "ASAN_OPTIONS=quarantine_size_mb=0", testing::kTolvanePath,
                        "--socket", socketPath_, "--config", configPath_, "--log-stderr"});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(socketPath_); }));
  ASSERT_EQ(testing::runAs(0, 0, testing::kClientPath, {"unmount", "--socket", socketPath_}),
            (RunResult{0, kSuccess, false}));
  long before = testing::residentKiB(helper.pid());
  ASSERT_GT(before, 0);

  // Three users each send 1 MiB of empty lines, 65,536 "invalid request"s to answer, and never
  // read a reply.
  const std::string flood(1024 * 1024, '\n');
  std::vector<std::unique_ptr<testing::UserClient>> users;
  for (uid_t uid : {kUserId, uid_t{65533}, uid_t{4242}}) {
    users.push_back(std::make_unique<testing::UserClient>(uid, uid, socketPath_, flood,
                                                          /*readsReplies=*/false));
  }
  // The helper stops reading them: each stays stuck in its write, short of the whole flood.
  for (const auto& user : users) {
    long long last = -1;
    ASSERT_TRUE(testing::eventually([&] {
      std::this_thread::sleep_for(200ms);  // sampling: the count must stand still between looks
      long long now = testing::bytesWritten(user->pid());
      return std::exchange(last, now) == now;
    }));
    EXPECT_LT(last, static_cast<long long>(flood.size()));
  }
  long after = testing::residentKiB(helper.pid());
  EXPECT_LT(after - before, 6 * 1024) << before << " KiB before, " << after << " KiB after";
  std::cerr << "helper resident memory: " << before << " KiB before, " << after << " KiB after\n";

  // It still serves everyone else.
  EXPECT_EQ(testing::runAs(0, 0, testing::kClientPath, {"unmount", "--socket", socketPath_}),
            (RunResult{0, kSuccess, false}));
}

TEST_F(TolvaneProgramTest, ServesOnWhenItsLogOutputHasNoReader) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper starts only as root";
  HelperProcess helper(
      {testing::kTolvanePath, "--socket", socketPath_, "--config", configPath_, "--log-stderr"},
      /*passedSocket=*/-1, /*outputClosed=*/true);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(socketPath_); }));
  // Both requests log lines before they are answered.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(testing::runAs(0, 0, testing::kClientPath, {"unmount", "--socket", socketPath_}),
              (RunResult{0, kSuccess, false}));
  }
}

// Registers the test file system as the type "Brakken" for mount(8), or makes sure that nothing is
// registered, for the life of the object: installs (or keeps away) the helper program mount(8)
// looks for, "/sbin/mount.Brakken". Tests that do this hold a lock, so that they never install or
// remove it under one another.
class TestFileSystemRegistration final {
 public:
  static constexpr const char* kHelperPath = "/sbin/mount.Brakken";
  static constexpr const char* kMarker = "# Installed by the Quillbox tests.";

  // With `install`, the test file system is the type; without, no type of that name is installed.
  explicit TestFileSystemRegistration(bool install)
      : lock_(open("/tmp/quillbox-test-mount.Brakken.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!lock_.valid() || flock(lock_.get(), LOCK_EX) != 0) return;
    std::ifstream existing(kHelperPath);
    std::stringstream contents;
    contents << existing.rdbuf();
    if (existing.is_open() && contents.str().find(kMarker) == std::string::npos) {
      return;  // a real one: leave it alone
    }
    if (install) {
      testing::writeScript(kHelperPath, std::string(kMarker) + "\nexec '" +
                                            testing::kTestFileSystemPath + "' \"$@\"");
    } else {
      std::filesystem::remove(kHelperPath);  // one a killed test left
    }
    installed_ = install;
    usable_ = true;
  }
  ~TestFileSystemRegistration() {
    if (installed_) std::filesystem::remove(kHelperPath);
  }
  // Whether the machine is as asked: false when a real file system of the type is installed.
  bool usable() const { return usable_; }

 private:
  varnel::FileDescriptor lock_;
  bool installed_ = false;
  bool usable_ = false;
};

// The service unit's capability bounding set as setpriv takes it: "-all,+sys_admin,+chown,...".
std::string unitBoundingSet() {
  std::ifstream unit(TOLVANE_SERVICE_UNIT);
  std::string line;
  const std::string key = "CapabilityBoundingSet=";
  while (std::getline(unit, line)) {
    if (!line.starts_with(key)) continue;
    std::string list = "-all";
    std::istringstream names(line.substr(key.size()));
    std::string name;
    while (names >> name) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      list += ",+" + name.substr(std::string("cap_").size());
    }
    return list;
  }
  return "";
}

// The helper as its service unit runs it, as root, against real users and real mounts: with the
// test file system registered as the product's type (`installed`), or with no such type.
class HelperUnderItsUnitTest : public TolvaneProgramTest {
 protected:
  explicit HelperUnderItsUnitTest(bool installed) : installed_(installed) {}

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    TolvaneProgramTest::SetUp();
    registration_ = std::make_unique<TestFileSystemRegistration>(installed_);
    if (!registration_->usable()) GTEST_SKIP() << "a real mount.Brakken is installed";
    client_ = testing::copyForOtherUsers(testing::kClientPath, dir_.path());
    // As the service unit runs it: only its capabilities, and its umask.
    std::string bounding_set = unitBoundingSet();
    ASSERT_THAT(bounding_set, StartsWith("-all,+"));
    helper_ = std::make_unique<HelperProcess>(std::vector<std::string>{
        "/bin/sh", "-c", "umask 077; exec /usr/bin/setpriv --bounding-set \"$0\" \"$@\"",
        bounding_set, testing::kTolvanePath, "--socket", socketPath_, "--config", configPath_,
        "--log-stderr"});
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(socketPath_); }));
  }
  void TearDown() override {
    helper_.reset();
    testing::detachMount(mountPoint_);
    registration_.reset();
  }

  RunResult asUser(const std::string& method, uid_t uid = kUserId) {
    return testing::runAs(uid, uid, client_, {method, "--socket", socketPath_});
  }
  State state() const { return varnel::DriveMount::state(mountPoint_); }

  // A file of root's and a file of the user's outside the mount point, for a dropper to link to.
  std::string rootsFile() {
    std::string path = (dir_ / "roots-file").string();
    std::ofstream(path) << "root's\n";
    return path;
  }
  std::string usersFile() {
    std::string path = (dir_ / "users-file").string();
    std::ofstream(path) << "the user's\n";
    EXPECT_EQ(chown(path.c_str(), kUserId, kGroupId), 0);
    return path;
  }
  static std::string contents(const std::string& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  const bool installed_;
  std::unique_ptr<TestFileSystemRegistration> registration_;
  std::unique_ptr<HelperProcess> helper_;
  std::string client_;
};

class TolvaneRealMountTest : public HelperUnderItsUnitTest {
 protected:
  TolvaneRealMountTest() : HelperUnderItsUnitTest(/*installed=*/true) {}
};

class TolvaneWithoutTheFileSystemTest : public HelperUnderItsUnitTest {
 protected:
  TolvaneWithoutTheFileSystemTest() : HelperUnderItsUnitTest(/*installed=*/false) {}
};

TEST_F(TolvaneRealMountTest, MountsForAUserAndUnmountsAgain) {
  EXPECT_EQ(asUser("mount"), (RunResult{0, kSuccess, false}));
  ASSERT_EQ(state(), State::mounted());
  struct stat status {};
  ASSERT_EQ(stat(mountPoint_.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kUserId);
  EXPECT_EQ(testing::runAs(kUserId, kGroupId, "/bin/cat", {mountPoint_ + "/hello"}).output,
            "hello\n");
  // The test file system refuses to serve for an ordinary user, so the helper mounted as root.
  EXPECT_TRUE(helper_->waitForLog("info: mount as user failed ("));
  EXPECT_TRUE(helper_->waitForLog("); retrying as root\n"));
  EXPECT_TRUE(helper_->waitForLog("info: mounted at " + mountPoint_ + "\n"));

  EXPECT_EQ(asUser("unmount"), (RunResult{0, kSuccess, false}));
  EXPECT_EQ(state(), State::notMounted());
  EXPECT_FALSE(std::filesystem::exists(mountPoint_));
}

TEST_F(TolvaneRealMountTest, ABusyVolumeIsTriedThreeTimesThenForced) {
  ASSERT_EQ(asUser("mount"), (RunResult{0, kSuccess, false}));
  varnel::FileDescriptor busy(open((mountPoint_ + "/hello").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(busy.valid());

  RunResult reply = asUser("unmount");
  EXPECT_EQ(reply.status, 1);
  EXPECT_THAT(reply.output, StartsWith("{\"id\":1,\"error\":\"Couldn't unmount Quillbox: umount: " +
                                       mountPoint_ + ": target is busy."));
  EXPECT_EQ(helper_->count("debug: run /usr/bin/umount " + mountPoint_ + "\n"), 3);
  EXPECT_EQ(helper_->count("info: umount refused (umount: " + mountPoint_ +
                           ": target is busy); forcing\n"),
            1);
  EXPECT_EQ(helper_->count("debug: run /usr/bin/umount -f " + mountPoint_ + "\n"), 1);
  EXPECT_EQ(helper_->count("error: unmount failed: Couldn't unmount Quillbox: "), 1);
  EXPECT_EQ(state(), State::mounted());

  // The forced attempt cut the file system off, so only root can still see who owns the volume.
  busy.reset();
  EXPECT_EQ(testing::runAs(0, 0, client_, {"unmount", "--socket", socketPath_}),
            (RunResult{0, kSuccess, false}));
  EXPECT_EQ(state(), State::notMounted());
}

// The hand-over lasts only while the mount tools run; a user planting things in it may miss it on
// a busy machine, so the attack is tried a few times until it lands.
constexpr int kPlantingAttempts = 5;

TEST_F(TolvaneRealMountTest, WhatAUserPlantsDuringTheHandOverNeverKeepsTheMountPoint) {
  const std::string roots_file = rootsFile();
  const std::string users_file = usersFile();
  bool planted = false;
  for (int attempt = 1; attempt <= kPlantingAttempts && !planted; ++attempt) {
    testing::FolderDropper dropper(kUserId, kGroupId, mountPoint_, roots_file, users_file);
    ASSERT_EQ(asUser("mount"), (RunResult{0, kSuccess, false}));
    ASSERT_EQ(state(), State::mounted());
    planted = dropper.planted(1s);
    if (planted) {
      // Through the descriptor it holds, the user can no longer add to the folder under the volume.
      int late = dropper.lateEntries();
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(dropper.lateEntries(), late);
    }
    EXPECT_EQ(asUser("unmount"), (RunResult{0, kSuccess, false}));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mountPoint_)));
  }
  ASSERT_TRUE(planted) << "the user never got into the hand-over";
  EXPECT_TRUE(helper_->waitForLog(" that uid 65534 left in " + mountPoint_ + "\n"));
  // Another user is not blocked, and nothing outside the mount point was touched.
  EXPECT_EQ(asUser("mount", 65533), (RunResult{0, kSuccess, false}));
  EXPECT_EQ(asUser("unmount", 65533), (RunResult{0, kSuccess, false}));
  EXPECT_EQ(contents(roots_file), "root's\n");
  EXPECT_EQ(contents(users_file), "the user's\n");
}

TEST_F(TolvaneWithoutTheFileSystemTest, AFailedMountSaysWhyPlainlyAndKeepsNothing) {
  const std::string roots_file = rootsFile();
  const std::string users_file = usersFile();
  const std::string not_installed =
      "{\"id\":1,\"error\":\"Couldn't mount Quillbox: the Quillbox file system is not installed "
      "on this machine (mount: " +
      mountPoint_ + ": unknown filesystem type 'Brakken').\"}\n";
  bool planted = false;
  for (int attempt = 1; attempt <= kPlantingAttempts && !planted; ++attempt) {
    testing::FolderDropper dropper(kUserId, kGroupId, mountPoint_, roots_file, users_file);
    EXPECT_EQ(asUser("mount"), (RunResult{1, not_installed, false}));
    planted = dropper.planted(1s);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mountPoint_)));
  }
  ASSERT_TRUE(planted) << "the user never got into the hand-over";
  // The next user gets the same answer, not a mount point someone else kept.
  EXPECT_EQ(asUser("mount", 65533), (RunResult{1, not_installed, false}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mountPoint_)));
  EXPECT_EQ(contents(roots_file), "root's\n");
  EXPECT_EQ(contents(users_file), "the user's\n");
}

}  // namespace
}  // namespace tolvane
