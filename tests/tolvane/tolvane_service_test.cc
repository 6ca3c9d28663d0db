// The service behind its real socket, with real client processes.

#include "Tolvane/tolvane_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "Tolvane/listening_socket.h"
#include "Tolvane/socket_server.h"
#include "tests/support/capturing_log_sink.h"
#include "tests/support/manual_clock.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"
#include "tests/tolvane/tolvane_test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using testing::kGroupId;
using testing::kUserId;
using testing::mountTestFileSystemCommand;
using ::testing::Not;
using testing::parseMountArguments;
using testing::RawConnection;
using State = varnel::DriveMount::State;

// The tests compare whole reply lines as text, so key order and spacing count as well. The id is 1
// because the client program's request is answered with that id.
const std::string kSuccessReply = R"({"id":1,"error":null})";
// Puts the request's id into the refusal, so that a test sending several requests can tell which
// one a reply answers.
std::string refusalReply(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"error":"Quillbox can only be mounted for the signed-in user."})";
}
const std::string kRefusal = refusalReply(1);

// Runs the service and its socket server inside the test process, while the clients are processes
// of their own with chosen user ids. Scripts stand in for the mount and setpriv tools, so a test
// decides how a mount goes by writing a script body before it calls start(). Results are read in
// three places: the client's output, the messages in sink_ and the real mount state of
// mountPoint_.
class TolvaneServiceTest : public ::testing::Test {
 protected:
  // A skip here leaves out the test body, but GoogleTest still calls TearDown, which therefore has
  // to cope with a service and server that were not created.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users and mounting need root";
    // Other users must reach the socket and the client.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directory(dir_ / "Volumes");
    std::filesystem::create_directory(dir_ / "tools");
    client_ = testing::copyForOtherUsers(testing::kClientPath, dir_.path());
    setUserMount(mountTestFileSystemCommand());
    // Mounting as root fails by default, so a mount that succeeds must have come through the
    // setpriv script.
    setRootMount("echo 'root mount refused'; exit 1");
  }

  // The server goes first because it holds a reference to the service. The mount is detached last,
  // when no request can create a new one, and before dir_ is destroyed with the members.
  void TearDown() override {
    server_.reset();
    service_.reset();
    testing::detachMount(mountPoint_);
  }

  void setUserMount(const std::string& body) { writeTool("setpriv", body); }
  void setRootMount(const std::string& body) { writeTool("mount", body); }
  // Puts the argument parsing in front of the body, so that a body can use $src, $mp and $opts
  // whichever tool it replaces.
  void writeTool(const std::string& name, const std::string& body) {
    testing::writeScript(dir_ / "tools" / name, parseMountArguments() + body);
  }
  std::string tool(const std::string& name) const { return (dir_ / "tools" / name).string(); }

  // Builds the service and then the server that hands requests to it. The idle timer is not
  // started here, so tests that call just this function need not reckon with an idle exit.
  void start(const varnel::Clock& clock) {
    // The type counts as installed, whatever other tests register meanwhile.
    MountTools tools{tool("mount"), "/usr/bin/umount", tool("setpriv"), {"/bin/true"}};
    service_ = std::make_unique<TolvaneService>(
        logger_, clock, VolumeMounter(logger_, clock, {mountPoint_, source_}, tools), [this] {
          // Counts the exit instead of ending the process, so that the test outlives it and can
          // look at the log afterwards.
          std::lock_guard lock(mutex_);
          ++exits_;
          exited_.notify_all();
        });
    server_ = std::make_unique<SocketServer>(listenOn(socketPath_, /*createFolder=*/false),
                                             *service_, logger_);
  }

  // Starts on the manual clock, with the idle check from the start pending.
  void startWithIdleTimer() {
    start(manualClock_);
    service_->startIdleTimer();
    // The idle check has to be asleep on the manual clock before a test moves the time, or the
    // advance could come before the check has begun to wait.
    ASSERT_TRUE(manualClock_.waitForSleepers(1));
  }

  // Expects the helper to stay until `interval` has passed on the manual clock, and to end then.
  void expectExitAfter(std::chrono::milliseconds interval) {
    // Splits the interval to catch an early exit: for 30 s the clock first moves 29.9 s, where a
    // check must still be sleeping and no exit counted, and then the last 100 ms. The time counts
    // from where the manual clock stands at the call, not from the start of the helper.
    manualClock_.advance(interval - 100ms);
    // Waiting for the sleeper gives a check that was woken by the advance the chance to go back to
    // sleep before the exits are counted.
    ASSERT_TRUE(manualClock_.waitForSleepers(1));
    EXPECT_EQ(exits(), 0) << "ended 100 ms early";
    manualClock_.advance(100ms);
    EXPECT_TRUE(waitForExit());
  }

  // Runs the client as `uid` (with the group kGroupId unless root) with `arguments`.
  RunResult client(uid_t uid, std::vector<std::string> arguments) {
    // The socket option goes after the caller's arguments, so those begin with the method, as in
    // mount --uid 0 --socket followed by the path.
    arguments.insert(arguments.end(), {"--socket", socketPath_});
    return testing::runAs(uid, uid == 0 ? 0 : kGroupId, client_, arguments);
  }

  int exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  bool waitForExit() {
    std::unique_lock lock(mutex_);
    // The predicate also covers an exit that came before the wait began, whose notification would
    // otherwise be missed. The limit is real time, even when the service runs on the manual clock.
    return exited_.wait_for(lock, varnel::testing::kPatience, [&] { return exits_ > 0; });
  }
  // Matches the beginning of a message and not its middle: "unmount" counts an unmount that was
  // carried out but not "refusing unmount requested by uid 4242".
  long countMessages(const std::string& prefix) const {
    // One copy of the list serves both ends of the range, while the service may go on logging.
    std::vector<std::string> messages = sink_->messages();
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& message) { return message.starts_with(prefix); });
  }
  State state() const { return varnel::DriveMount::state(mountPoint_); }

  // Has to stay ahead of the paths below, which are built from it in declaration order.
  varnel::testing::TempDir dir_{testing::rootOnlyBase()};
  std::string socketPath_ = (dir_ / "tolvane.sock").string();
  // SetUp creates the parent folder but not this one, so tests can check that it is absent after a
  // refusal or an unmount.
  std::string mountPoint_ = (dir_ / "Volumes" / "Quillbox").string();
  std::string source_ = (dir_ / "MountSource").string();
  std::string client_;
  std::shared_ptr<varnel::testing::CapturingLogSink> sink_ =
      std::make_shared<varnel::testing::CapturingLogSink>();
  varnel::Logger logger_{"app.quillbox.mac.tolvane", "TolvaneService", sink_};
  varnel::SystemClock systemClock_;
  varnel::testing::ManualClock manualClock_;
  std::mutex mutex_;
  std::condition_variable exited_;
  int exits_ = 0;  // guarded by mutex_
  // Declared after the clocks, the logger and the mutex it works with, and before the server that
  // refers to it, so that destruction in reverse order fits as well.
  std::unique_ptr<TolvaneService> service_;
  std::unique_ptr<SocketServer> server_;
};

// Covers root asking for itself, a user asking for root, a user asking for a third user, and a
// user with the right uid but a foreign gid. The last case logs the same uid twice, since the
// message does not name the gid.
TEST_F(TolvaneServiceTest, MountIsOnlyForTheCallersOwnNonRootIds) {
  start(systemClock_);
  struct Case {
    uid_t caller;
    std::vector<std::string> arguments;
    std::string logLine;
  } cases[] = {
      {0, {"mount"}, "refusing mount for uid 0 requested by uid 0"},
      {kUserId, {"mount", "--uid", "0"}, "refusing mount for uid 0 requested by uid 65534"},
      {kUserId, {"mount", "--uid", "1234"}, "refusing mount for uid 1234 requested by uid 65534"},
      {kUserId, {"mount", "--gid", "1"}, "refusing mount for uid 65534 requested by uid 65534"},
  };
  for (const Case& c : cases) {
    RunResult result = client(c.caller, c.arguments);
    EXPECT_EQ(result, (RunResult{1, kRefusal + "\n", false})) << c.logLine;
    ASSERT_FALSE(sink_->lines().empty());
    // The client has ended by now, so this relies on the refusal being logged before its reply is
    // sent.
    EXPECT_EQ(sink_->lines().back().message, c.logLine);
    EXPECT_EQ(sink_->lines().back().level, varnel::LogLevel::error);
  }
  // A refused request must stop before any work: no mount is announced, no tool is run and no
  // mount point is created.
  EXPECT_EQ(countMessages("mount uid="), 0);
  EXPECT_EQ(countMessages("run "), 0);
  EXPECT_FALSE(std::filesystem::exists(mountPoint_));
}

// Uid 4242 is neither root nor the user who mounted, so its request must leave the mount in place.
// The owner and then root each take down a mount made by kUserId.
TEST_F(TolvaneServiceTest, UnmountIsForRootAndTheOwnerOfTheMountPoint) {
  start(systemClock_);
  ASSERT_EQ(client(kUserId, {"mount"}), (RunResult{0, kSuccessReply + "\n", false}));
  ASSERT_EQ(state(), State::mounted());

  EXPECT_EQ(client(4242, {"unmount"}), (RunResult{1, kRefusal + "\n", false}));
  EXPECT_EQ(sink_->messages().back(), "refusing unmount requested by uid 4242");
  EXPECT_EQ(state(), State::mounted());
  // Contains compares whole messages here, so the refusal logged above, which has the word in its
  // middle, does not match.
  EXPECT_THAT(sink_->messages(), Not(Contains("unmount")));

  EXPECT_EQ(client(kUserId, {"unmount"}), (RunResult{0, kSuccessReply + "\n", false}));
  EXPECT_EQ(state(), State::notMounted());
  EXPECT_FALSE(std::filesystem::exists(mountPoint_));

  // Mounts afresh for root's turn, which also shows that the mount point can be used again after
  // an unmount.
  ASSERT_EQ(client(kUserId, {"mount"}).status, 0);
  EXPECT_EQ(client(0, {"unmount"}), (RunResult{0, kSuccessReply + "\n", false}));
  EXPECT_EQ(state(), State::notMounted());
}

// Sends seven lines in one go, the empty one included, and expects seven replies. Four of them
// yield no usable id and are answered with null; the unknown method and the negative uid keep
// their ids 7 and 8.
TEST_F(TolvaneServiceTest, LinesThatAreNoRequestsAreAnsweredAndTheConnectionStaysUsable) {
  start(systemClock_);
  RawConnection connection(socketPath_);
  ASSERT_TRUE(connection.send(
      "not json\n{}\n\n[1]\n{\"id\":7,\"method\":\"fly\"}\n"
      "{\"id\":8,\"method\":\"mount\",\"uid\":-1,\"gid\":0}\n{\"id\":9,\"method\":\"unmount\"}\n"));
  std::vector<std::string> replies;
  // A missing reply becomes the word none, so the comparison below shows what did arrive.
  for (int i = 0; i < 7; ++i) replies.push_back(connection.readLine().value_or("none"));
  // Sorting makes the test independent of the order of the replies. Digits sort before the n of
  // null, so the numbered replies come first in the expected list.
  std::sort(replies.begin(), replies.end());
  const std::string invalid = R"({"id":null,"error":"invalid request"})";
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"id":7,"error":"invalid request"})",
                         R"({"id":8,"error":"invalid request"})",
                         R"({"id":9,"error":null})",
                         invalid,
                         invalid,
                         invalid,
                         invalid,
                     }));
  ASSERT_TRUE(connection.send("{\"id\":10,\"method\":\"unmount\"}\n"));
  EXPECT_EQ(connection.readLine(), R"({"id":10,"error":null})");
}

// Pins the longest accepted line at 65536 bytes without its newline, and checks that going beyond
// it costs just the offending connection.
TEST_F(TolvaneServiceTest, AnOverlongLineClosesOnlyItsConnection) {
  start(systemClock_);
  RawConnection bystander(socketPath_);
  RawConnection longest(socketPath_);
  std::string request = R"({"id":1,"method":"unmount"})";
  // The request has 27 bytes, so 65509 spaces fill it up to 65536. Spaces after a JSON value leave
  // its meaning unchanged.
  std::string padded = request + std::string(65536 - request.size(), ' ');
  ASSERT_TRUE(longest.send(padded + "\n"));
  EXPECT_EQ(longest.readLine(), kSuccessReply);

  RawConnection too_long(socketPath_);
  // One more space makes 65537 bytes, which must end the connection.
  ASSERT_TRUE(too_long.send(padded + " \n"));
  EXPECT_TRUE(too_long.closedByPeer());
  RawConnection endless(socketPath_);
  // Has no newline at all, so the service must give up on length alone. The result of send is
  // ignored because the service may close the connection while bytes are still going out.
  endless.send(std::string(100000, 'x'));
  EXPECT_TRUE(endless.closedByPeer());

  // This connection was opened before the others and must have survived both closures.
  ASSERT_TRUE(bystander.send(request + "\n"));
  EXPECT_EQ(bystander.readLine(), kSuccessReply);
}

// Uses the uid as gid too, which suits users whose two ids are equal. The newline is part of the
// result, so that several requests can simply be joined.
std::string mountLine(int id, uid_t uid) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"mount","uid":)" + std::to_string(uid) +
         R"(,"gid":)" + std::to_string(uid) + "}\n";
}
std::string unmountLine(int id) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"unmount"})" + "\n";
}

// Holds the first mount open with a script that waits for a file, gets a second request into the
// socket meanwhile, and then checks from the order of the log messages that the two did not
// overlap.
TEST_F(TolvaneServiceTest, TwoMountsSentTogetherAreServedOneAfterTheOther) {
  std::string started = (dir_ / "started").string();
  std::string go = (dir_ / "go").string();
  setUserMount("touch '" + started + "'; while [ ! -e '" + go + "' ]; do sleep 0.02; done\n" +
               mountTestFileSystemCommand());
  start(systemClock_);

  auto first = std::async(std::launch::async, [&] { return client(kUserId, {"mount"}); });
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); }));
  // The second request is in the helper's socket while the first is still being served.
  const std::string request = mountLine(1, kUserId);
  testing::UserClient second(kUserId, kGroupId, socketPath_, request);
  // Once the second process has written as many bytes as the request has, the request is on its
  // way and the first mount can be released.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::bytesWritten(second.pid()) >= static_cast<long long>(request.size());
  }));
  std::ofstream{go};

  EXPECT_EQ(first.get(), (RunResult{0, kSuccessReply + "\n", false}));
  EXPECT_EQ(second.readLine(), kSuccessReply);
  // The second mount succeeds without running a tool, since the drive is mounted by the time its
  // turn comes.
  EXPECT_EQ(countMessages("run "), 1);
  std::vector<std::string> messages = sink_->messages();
  auto mounted = std::find(messages.begin(), messages.end(), "mounted at " + mountPoint_);
  ASSERT_NE(mounted, messages.end());
  // Of the two mount announcements exactly one must follow the first "mounted at" message. Had
  // both mounts begun together, none would.
  EXPECT_EQ(std::count(mounted, messages.end(), "mount uid=65534 gid=65534"), 1);
}

// Two other ordinary users besides kUserId, for tests with several users against one helper.
constexpr uid_t kUserB = 65533;
// Expected log messages spell out 65533 and 4242 as text, so changing either constant means
// changing those strings too.
constexpr uid_t kUserC = 4242;

// Serving one connection's flood in strict order would take at least 2,000 times 0.2 s, which is
// 400 s. The other user's reply is expected within 10 s, so it must overtake requests that were
// queued earlier.
TEST_F(TolvaneServiceTest, AUsersFloodOfRequestsDoesNotHoldAnotherUsersRequest) {
  // Every mount of this user takes a while and fails: 2,000 of them would take many minutes.
  setUserMount("sleep 0.2; exit 1");
  start(systemClock_);
  std::string flood;
  for (int id = 1; id <= 2000; ++id) flood += mountLine(id, kUserB);
  testing::UserClient a(kUserB, kUserB, socketPath_, flood);
  testing::UserClient a_again(kUserB, kUserB, socketPath_, flood);
  // The flood is being served, on whichever of the two connections the helper takes first.
  ASSERT_TRUE(testing::eventually(
      [&] { return a.readLine(10ms).has_value() || a_again.readLine(10ms).has_value(); }));

  auto start = std::chrono::steady_clock::now();
  testing::UserClient c(kUserC, kUserC, socketPath_, unmountLine(1));
  // The refusal needs no tool run, so the time measured is almost wholly the wait for a turn.
  EXPECT_EQ(c.readLine(), kRefusal);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(sink_->messages(), Contains("refusing unmount requested by uid 4242"));
}

// Keeps the service busy with one user's mount while a request of root waits in the queue, closes
// root's connection, and then lets the mount end to see what becomes of the waiting request.
TEST_F(TolvaneServiceTest, AQueuedRequestOfAClosedConnectionIsDropped) {
  std::string started = (dir_ / "started").string();
  std::string go = (dir_ / "go").string();
  setUserMount("touch '" + started + "'; while [ ! -e '" + go + "' ]; do sleep 0.02; done; exit 1");
  start(systemClock_);
  testing::UserClient a(kUserB, kUserB, socketPath_, mountLine(1, kUserB));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); }));

  testing::UserClient root(0, 0, socketPath_, unmountLine(2), /*readsReplies=*/false);
  // Without this wait the client could be killed before its request was queued, and nothing would
  // be left to drop.
  ASSERT_TRUE(testing::eventually([&] { return countMessages("queued a request of uid 0") == 1; }));
  root.kill();
  // The service must have noticed the closure before the running mount is released, or the queued
  // request might still be served.
  ASSERT_TRUE(testing::eventually(
      [&] { return countMessages("uid 0 closed a connection with a request unanswered") == 1; }));
  std::ofstream{go};

  EXPECT_THAT(a.readLine().value_or(""),
              ::testing::StartsWith(R"({"id":1,"error":"Couldn't mount)"));
  EXPECT_TRUE(testing::eventually(
      [&] { return countMessages("dropping a request whose connection has closed") == 1; }));
  EXPECT_EQ(countMessages("unmount"), 0);  // the unmount never ran
}

// The test process runs as root, so its own connections count for uid 0. The limit must hold for
// that user alone and free a place when a connection closes.
TEST_F(TolvaneServiceTest, AUserHasABoundedNumberOfConnections) {
  start(systemClock_);
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < SocketServer::maxConnectionsPerUser; ++i) {
    open.push_back(std::make_unique<RawConnection>(socketPath_));
    ASSERT_TRUE(open.back()->send(unmountLine(1)));
    // Waiting for the reply makes sure that this connection is accepted and counted before the
    // next one is opened.
    ASSERT_EQ(open.back()->readLine(), kSuccessReply);  // accepted and served
  }
  RawConnection one_too_many(socketPath_);
  EXPECT_TRUE(one_too_many.closedByPeer());
  EXPECT_EQ(sink_->messages().back(), "refusing a connection from uid 0: it has 16 already");

  testing::UserClient other(kUserC, kUserC, socketPath_, unmountLine(1));
  EXPECT_EQ(other.readLine(), kRefusal);  // other users are not affected
  open.pop_back();
  // The service needs a moment to notice the closed connection. Each attempt opens a new one,
  // because a connection that was turned away cannot be used again.
  EXPECT_TRUE(testing::eventually([&] {
    RawConnection again(socketPath_);
    return again.send(unmountLine(1)) && again.readLine(1s) == kSuccessReply;
  })) << ::testing::PrintToString(sink_->messages());
}

// Sends `count` mounts for uid 0 on `connection`, each refused, and reads their replies.
void sendRefusedMounts(RawConnection& connection, int count) {
  std::string refusals;
  for (int id = 1; id <= count; ++id) refusals += mountLine(id, 0);
  ASSERT_TRUE(connection.send(refusals));
  // Checking the ids in sequence also requires the replies on one connection to come in the order
  // of the requests.
  for (int id = 1; id <= count; ++id) ASSERT_EQ(connection.readLine(), refusalReply(id));
}

// Of 100 refusals 20 are logged and 80 held back. The manual clock stands still meanwhile, so a
// slow run cannot move into the next window.
TEST_F(TolvaneServiceTest, RefusalsAreLoggedAtABoundedRate) {
  start(manualClock_);
  RawConnection connection(socketPath_);
  sendRefusedMounts(connection, 100);
  const std::string line = "refusing mount for uid 0 requested by uid 0";
  EXPECT_EQ(countMessages(line), RefusalLog::burst);

  manualClock_.advance(RefusalLog::window);
  ASSERT_TRUE(connection.send(mountLine(101, 0)));
  ASSERT_TRUE(connection.readLine().has_value());
  // The first refusal after the window carries the number held back and then starts from a clean
  // count.
  EXPECT_EQ(sink_->messages().back(), line + " (80 earlier refusals of uid 0 not logged)");
}

// The allowance belongs to the caller and not to the uid asked for: user B also asks for uid 0,
// just as the flood did, and is still logged.
TEST_F(TolvaneServiceTest, OneCallersRefusalsNeverHideAnothers) {
  start(manualClock_);
  RawConnection connection(socketPath_);
  sendRefusedMounts(connection, 100);

  // Other users, one asking to mount for root and one for a third user, right after the flood.
  testing::UserClient b(kUserB, kUserB, socketPath_, mountLine(1, 0));
  EXPECT_EQ(b.readLine(), kRefusal);
  testing::UserClient c(kUserC, kUserC, socketPath_, mountLine(1, kUserB) + unmountLine(2));
  EXPECT_EQ(c.readLine(), kRefusal);
  EXPECT_EQ(c.readLine(), refusalReply(2));
  EXPECT_EQ(countMessages("refusing mount for uid 0 requested by uid 65533"), 1);
  EXPECT_EQ(countMessages("refusing mount for uid 65533 requested by uid 4242"), 1);
  EXPECT_EQ(countMessages("refusing unmount requested by uid 4242"), 1);
}

// Root and user B each send 30 refused mounts, of which 20 are logged, so 10 apiece remain to be
// reported at the exit.
TEST_F(TolvaneServiceTest, LogsTheRefusalsItLeftOutBeforeItExits) {
  startWithIdleTimer();
  RawConnection connection(socketPath_);
  sendRefusedMounts(connection, 30);
  std::string refusals;
  for (int id = 1; id <= 30; ++id) refusals += mountLine(id, 0);
  testing::UserClient b(kUserB, kUserB, socketPath_, refusals);
  for (int id = 1; id <= 30; ++id) ASSERT_TRUE(b.readLine().has_value());

  expectExitAfter(30s);
  std::vector<std::string> messages = sink_->messages();
  // Guards the step back by three from the end in the next line.
  ASSERT_GE(messages.size(), 3u);
  std::vector<std::string> last(messages.end() - 3, messages.end());
  // The order of the two users is left open, but the exit message is kept out of the sort because
  // it must come last.
  std::sort(last.begin(), last.end() - 1);
  EXPECT_EQ(last, (std::vector<std::string>{"10 refusals of uid 0 were not logged",
                                            "10 refusals of uid 65533 were not logged",
                                            "idle, exiting"}));
}

TEST_F(TolvaneServiceTest, EndsThirtySecondsAfterStartWhenNothingHappens) {
  startWithIdleTimer();
  expectExitAfter(30s);
  EXPECT_EQ(sink_->lines().back().message, "idle, exiting");
  EXPECT_EQ(sink_->lines().back().level, varnel::LogLevel::info);
}

// The request ends at 25 s, so the exit is due at 55 s. After the clock has reached 30 s, 25 s
// remain.
TEST_F(TolvaneServiceTest, ARequestKeepsTheHelperUntilThirtySecondsAfterItsEnd) {
  startWithIdleTimer();
  manualClock_.advance(25s);
  ASSERT_EQ(client(0, {"unmount"}).status, 0);
  ASSERT_TRUE(manualClock_.waitForSleepers(1));

  manualClock_.advance(5s);  // the check from the start comes due and finds recent activity
  ASSERT_TRUE(manualClock_.waitForSleepers(1));
  expectExitAfter(25s);
}

TEST_F(TolvaneServiceTest, ARefusedMountDoesNotDelayTheExit) {
  startWithIdleTimer();
  manualClock_.advance(20s);
  ASSERT_EQ(client(0, {"mount"}).output, kRefusal + "\n");
  // The refusal came at 20 s and the exit is still due at 30 s, hence 10 s.
  expectExitAfter(10s);
}

TEST_F(TolvaneServiceTest, TheIdleExitComesAfterABurstAroundTheThirtySecondMark) {
  startWithIdleTimer();
  manualClock_.advance(29s);
  // Users B and C send refused unmounts, root accepted ones and a line that is no request, and
  // one of root's connections goes before its request is served, while the clock passes 30 s.
  std::string burst;
  for (int id = 1; id <= 50; ++id) burst += unmountLine(id);
  testing::UserClient b(kUserB, kUserB, socketPath_, burst);
  testing::UserClient c(kUserC, kUserC, socketPath_, burst);
  testing::UserClient root(0, 0, socketPath_, burst + "{}\n");
  testing::UserClient gone(0, 0, socketPath_, unmountLine(1), /*readsReplies=*/false);
  ASSERT_TRUE(b.readLine().has_value());  // the burst is under way before the clock passes 30 s
  // Moves the clock from 29 s to 31 s in small steps, so that the check due at 30 s can fall
  // between requests being served.
  for (int step = 0; step < 20; ++step) manualClock_.advance(100ms);
  gone.kill();
  for (testing::UserClient* client : {&b, &c, &root}) {
    // The first reply to user B was already read above, so its loop begins at 2.
    for (int id = client == &b ? 2 : 1; id <= 50; ++id) {
      ASSERT_TRUE(client->readLine().has_value());
    }
  }
  ASSERT_EQ(root.readLine(), R"({"id":null,"error":"invalid request"})");
  // Whatever the order in which they ran, the last request ended with the clock where it is now.
  ASSERT_TRUE(manualClock_.waitForSleepers(1));
  // The clock stands at 31 s, so the exit is expected at 61 s.
  expectExitAfter(30s);
}

// A running request must hold off the exit even though no new one arrives. The mount ends with the
// clock at 40 s, so the exit is due at 70 s.
TEST_F(TolvaneServiceTest, AMountLongerThanTheIdleTimeKeepsTheHelperAlive) {
  std::string started = (dir_ / "started").string();
  std::string go = (dir_ / "go").string();
  setUserMount("touch '" + started + "'; while [ ! -e '" + go + "' ]; do sleep 0.02; done; exit 1");
  startWithIdleTimer();

  // The client blocks until its reply comes, so it runs on another thread while this one moves the
  // clock.
  auto mount = std::async(std::launch::async, [&] { return client(kUserId, {"mount"}); });
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(started); }));
  manualClock_.advance(40s);  // the check from the start comes due while the mount runs
  std::ofstream{go};
  EXPECT_EQ(mount.get().status, 1);
  ASSERT_TRUE(manualClock_.waitForSleepers(1));
  expectExitAfter(30s);
}

}  // namespace
}  // namespace tolvane
