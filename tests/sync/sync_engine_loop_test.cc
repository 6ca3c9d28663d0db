// The sync engine's event loop against the fake drive server's held-open event stream, with the
// manual clock: every reconnect delay is read off the clock before time is moved on. Failures and
// their delays, refused and missing sessions, the events a stream carries, the idle watchdog,
// and stop wherever the loop waits.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "Varnel/sync/server_sent_event_parser.h"
#include "tests/support/eventually.h"
#include "tests/support/process_status.h"
#include "tests/support/thrown_error.h"
#include "tests/sync/sync_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDriveState;
using testing::FakeResponse;
using testing::ScriptedAnswer;
using Ending = testing::FakeEventStream::Ending;
using Plan = testing::FakeEventStream::ConnectionPlan;

constexpr const char* kRefusedAfterRefresh = "Event stream rejected the refreshed session";
constexpr auto kIdleTimeout = 90s;  // the fixture's engines

class SyncEngineLoopTest : public testing::SyncEngineFixture {
 protected:
  ~SyncEngineLoopTest() override {
    if (engine_) engine_->stop();
  }

  void startEngine() {
    engine_ = makeEngine();
    engine_->start();
  }

  bool statusBecomes(const SyncStatus& expected) {
    bool reached = eventually([&] { return engine_->status() == expected; });
    if (!reached) ADD_FAILURE() << "status " << engine_->status() << ", not " << expected;
    return reached;
  }

  // The delay the loop sleeps before its next attempt, once it shows `offline` or `error` and
  // sleeps on the clock as the only sleeper (a connection's watchdog is gone by then); -1 ns when
  // it never does.
  std::chrono::nanoseconds awaitDelay() {
    std::vector<std::chrono::nanoseconds> sleeps;
    bool waiting = eventually([&] {
      SyncStatus::Case kind = engine_->status().kind();
      if (kind != SyncStatus::Case::offline && kind != SyncStatus::Case::error) return false;
      sleeps = clock_->pendingSleeps();
      return sleeps.size() == 1;
    });
    return waiting ? sleeps.front() : -1ns;
  }

  std::int64_t feedCursor() {
    return onServer([](FakeDriveState& state) { return state.changeFeed.cursor(); });
  }
  std::size_t changeRequests() const { return server_.count("GET", "sync/changes"); }
  std::size_t streamRequests() const { return server_.count("GET", "sync/events"); }

  // Sends a "pairing" event after whatever was pushed before and waits until `reader` has it: the
  // stream has then handled everything pushed before it.
  void barrier(ChannelReceiver<PairingEvent>& reader) {
    const PairingEvent mark{"barrier-" + std::to_string(++barriers_), PairingStatus::pending()};
    server_.events().pushEvent("pairing", APICoding::encode(mark));
    std::optional<PairingEvent> received;
    ASSERT_TRUE(eventually([&] {
      while (std::optional<PairingEvent> event = reader.tryNext()) received = event;
      return received == mark;
    }));
  }

  std::unique_ptr<SyncEngine> engine_;
  int barriers_ = 0;
};

// ---- Failures and delays ----------------------------------------------------------------------

TEST_F(SyncEngineLoopTest, DelaysGrowWithEachFailureAndStartOverAfterAConnection) {
  DriveNode docs = addFolder(std::nullopt, "Docs");
  for (int i = 0; i < 3; ++i) server_.events().planNextConnection(Plan::resetBeforeHead());
  startEngine();
  for (std::chrono::nanoseconds expected : {1s, 2s, 4s}) {
    ASSERT_EQ(awaitDelay(), expected);
    EXPECT_EQ(engine_->status(), SyncStatus::offline(expected));
    clock_->advance(expected);
  }
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(1)));
  EXPECT_EQ(storedName(docs.id), "Docs");

  server_.events().endOpenConnections(Ending::drops);
  EXPECT_EQ(awaitDelay(), 1s);
  EXPECT_EQ(engine_->status(), SyncStatus::offline(1s));
  EXPECT_EQ(streamRequests(), 4u);
}

// How a connection ends decides the status shown during the delay; the delay is always the first.
TEST_F(SyncEngineLoopTest, EachWayAConnectionEndsShowsItsStatusBeforeTheDelay) {
  struct Case {
    const char* name;
    std::function<void()> arrangeBeforeStart;  // may be empty
    std::function<void()> endConnection;       // after the first pull; empty: none is made
    SyncStatus expected;
  };
  const Case cases[] = {
      {"a 503 answer",
       [this] { server_.script("GET", "sync/events", {FakeResponse::error(503, "Maintenance")}); },
       {},
       SyncStatus::error("service unavailable")},
      {"a connection refused before any answer",
       [this] { server_.events().planNextConnection(Plan::resetBeforeHead()); },
       {},
       SyncStatus::offline(1s)},
      {"the server closes the stream",
       {},
       [this] { server_.events().endOpenConnections(Ending::closes); },
       SyncStatus::offline(1s)},
      {"the connection drops",
       {},
       [this] { server_.events().endOpenConnections(Ending::drops); },
       SyncStatus::offline(1s)},
      {"a line past the parser's bound",
       {},
       [this] {
         server_.events().push(std::string(ServerSentEventParser::kDefaultMaxLineBytes + 1, 'x'));
       },
       SyncStatus::offline(1s)},
      {"silence past the idle time-out",
       {},
       [this] { clock_->advance(kIdleTimeout); },
       SyncStatus::offline(1s)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrangeBeforeStart) c.arrangeBeforeStart();
    startEngine();
    if (c.endConnection) {
      ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(0)));
      ASSERT_TRUE(server_.events().waitForOpen(1));
      ASSERT_TRUE(clock_->waitForSleepers(1));  // the watchdog watches
      c.endConnection();
    }
    EXPECT_EQ(awaitDelay(), 1s);
    EXPECT_EQ(engine_->status(), c.expected);
    engine_->stop();
    EXPECT_EQ(engine_->status(), SyncStatus::idle());
    ASSERT_TRUE(server_.events().waitForOpen(0));
  }
}

TEST_F(SyncEngineLoopTest, CommentsMoreOftenThanTheIdleTimeOutKeepTheStreamUp) {
  startEngine();
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(0)));
  ChannelReceiver<PairingEvent> reader = engine_->pairingEvents();
  const Instant start = clock_->monotonicNow();
  ASSERT_TRUE(clock_->waitForSleeperDueBy(start + kIdleTimeout));  // the watchdog watches

  clock_->advance(60s);
  server_.events().push(":\n");
  barrier(reader);  // read: the deadline is now 60 s + the time-out
  clock_->advance(60s);
  // The watchdog woke at the old deadline and sleeps again until the new one.
  ASSERT_TRUE(clock_->waitForSleeperDueBy(start + 60s + kIdleTimeout));
  EXPECT_EQ(engine_->status(), SyncStatus::upToDate(0));
  EXPECT_EQ(streamRequests(), 1u);

  clock_->advance(30s);
  EXPECT_EQ(awaitDelay(), 1s);
  EXPECT_EQ(engine_->status(), SyncStatus::offline(1s));
}

// ---- Sessions ---------------------------------------------------------------------------------

TEST_F(SyncEngineLoopTest, ARefusedStreamIsRefreshedOnceAndReconnectedAtOnce) {
  server_.script("GET", "sync/events", {FakeResponse::error(401, "Unauthorized")});
  startEngine();
  // No delay: the manual clock never moves here.
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(0)));
  EXPECT_EQ(onServer([](FakeDriveState& state) { return state.refreshCount; }), 1);
  EXPECT_EQ(tokens_->load()->accessToken, "access-2");
  std::vector<std::string> bearers;
  for (const testing::RecordedRequest& request : server_.requests()) {
    if (request.path == "sync/events") {
      bearers.push_back(std::string(request.headers.value("Authorization").value_or("")));
    }
  }
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer access-1", "Bearer access-2"}));
}

TEST_F(SyncEngineLoopTest, ARefusalRightAfterTheRefreshIsAnErrorAndTheNextStreakRefreshesAgain) {
  ScriptedAnswer refused{FakeResponse::error(401, "Unauthorized")};
  refused.times = 3;
  server_.script("GET", "sync/events", refused);
  startEngine();
  ASSERT_EQ(awaitDelay(), 1s);
  EXPECT_EQ(engine_->status(), SyncStatus::error(kRefusedAfterRefresh));
  EXPECT_EQ(onServer([](FakeDriveState& state) { return state.refreshCount; }), 1);

  clock_->advance(1s);
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(0)));
  EXPECT_EQ(onServer([](FakeDriveState& state) { return state.refreshCount; }), 2);
  EXPECT_EQ(streamRequests(), 4u);
}

TEST_F(SyncEngineLoopTest, WithoutASessionTheLoopEndsSignedOutAndStopKeepsThatStatus) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::size_t streamRequests;
  };
  const Case cases[] = {
      {"no stored tokens", [this] { tokens_->clear(); }, 0},
      {"the refresh refused",
       [this] {
         tokens_->save(AuthTokens{"access-1", "refresh-1"});
         onServer([](FakeDriveState& state) {
           state.accessTokenExpired = true;
           state.refreshRefusal = 401;
         });
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearLog();
    c.arrange();
    startEngine();
    ASSERT_TRUE(statusBecomes(SyncStatus::signedOut()));
    EXPECT_TRUE(eventually([&] { return !engine_->isRunning(); }));
    EXPECT_EQ(streamRequests(), c.streamRequests);
    EXPECT_TRUE(clock_->pendingSleeps().empty());
    engine_->stop();
    EXPECT_EQ(engine_->status(), SyncStatus::signedOut());
  }
}

// ---- Events -----------------------------------------------------------------------------------

TEST_F(SyncEngineLoopTest, OnlyAChangeAheadOfTheStoredCursorPulls) {
  addFolder(std::nullopt, "One");
  addFolder(std::nullopt, "Two");
  startEngine();
  ChannelReceiver<PairingEvent> reader = engine_->pairingEvents();
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(2)));
  const std::size_t pulled = changeRequests();
  EXPECT_EQ(pulled, 1u);  // the pull of the 200 answer

  server_.events().pushEvent("change", R"({"cursor":2})");
  server_.events().pushEvent("change", R"({"cursor":1})");
  server_.events().pushEvent("change", R"({"cursor":"many"})");
  server_.events().pushEvent("change", "not json");
  server_.events().pushEvent("", R"({"cursor":9})");        // "message"
  server_.events().pushEvent("Change", R"({"cursor":9})");  // names are exact
  barrier(reader);
  EXPECT_EQ(changeRequests(), pulled);

  DriveNode three = addFolder(std::nullopt, "Three");
  server_.announceChange();
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(3)));
  EXPECT_EQ(storedName(three.id), "Three");
  EXPECT_EQ(changeRequests(), pulled + 1);
  EXPECT_EQ(streamRequests(), 1u);
}

TEST_F(SyncEngineLoopTest, TheIdleTimerRestsWhileAChangePulls) {
  startEngine();
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(0)));
  addFolder(std::nullopt, "Slow");
  ScriptedAnswer slowPage{FakeResponse{
      200,
      onServer([](FakeDriveState& state) { return state.changeFeed.pageBody(0, 1000); }),
      {{"Content-Type", "application/json"}}}};
  slowPage.hangs = true;
  slowPage.query = {{"cursor", "0"}};
  server_.script("GET", "sync/changes", slowPage);
  server_.announceChange();
  ASSERT_TRUE(eventually([&] { return changeRequests() == 2; }));

  // Far past the time-out while the pull hangs: the stream stays up.
  clock_->advance(3 * kIdleTimeout);
  ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + kIdleTimeout));
  EXPECT_EQ(engine_->status(), SyncStatus::syncing());

  ChannelReceiver<PairingEvent> reader = engine_->pairingEvents();
  server_.releaseHangs();
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(1)));
  barrier(reader);  // the event after the change: its pull has ended
  EXPECT_EQ(streamRequests(), 1u);
  // Armed again when the pull ended: one whole time-out of silence ends the stream.
  clock_->advance(kIdleTimeout);
  EXPECT_EQ(awaitDelay(), 1s);
  EXPECT_EQ(engine_->status(), SyncStatus::offline(1s));
}

TEST_F(SyncEngineLoopTest, APairingEventReachesEverySubscriberAndABadOneIsDropped) {
  startEngine();
  ChannelReceiver<PairingEvent> first = engine_->pairingEvents();
  ChannelReceiver<PairingEvent> second = engine_->pairingEvents();
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(0)));

  server_.events().pushEvent("pairing", "{not json");
  server_.events().pushEvent("pairing", R"({"id":"p-1"})");  // no status
  // One event split across pieces, CR LF line ends.
  server_.events().push("event: pair");
  server_.events().push("ing\r\ndata: {\"id\":\"p-2\",\"status\":\"approved\"}\r");
  server_.events().push("\n\r\n");
  const PairingEvent expected{"p-2", PairingStatus::approved()};
  for (ChannelReceiver<PairingEvent>* reader : {&first, &second}) {
    std::optional<PairingEvent> received;
    EXPECT_TRUE(eventually([&] { return (received = reader->tryNext()).has_value(); }));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(reader->tryNext(), std::nullopt);
  }
  EXPECT_EQ(engine_->status(), SyncStatus::upToDate(0));
}

// ---- Pull failures while the loop runs --------------------------------------------------------

// Every 200 answer pulls first; a server whose pull always fails must not be asked again at the
// base delay for ever.
TEST_F(SyncEngineLoopTest, AConnectionWhoseFirstPullFailsDoesNotResetTheDelays) {
  ScriptedAnswer failing{FakeResponse::error(503, "The drive is being maintained")};
  failing.times = 0;
  server_.script("GET", "sync/changes", failing);
  startEngine();
  for (std::chrono::nanoseconds expected : {1s, 2s, 4s}) {
    ASSERT_EQ(awaitDelay(), expected);
    EXPECT_EQ(engine_->status(), SyncStatus::error("The drive is being maintained"));
    clock_->advance(expected);
  }
  EXPECT_EQ(awaitDelay(), 8s);
  EXPECT_EQ(streamRequests(), 4u);
}

// The loop shows the failures of its own pulls; a pull of the host that fails while the stream is
// fine shows its error instead of leaving `syncing` for good.
TEST_F(SyncEngineLoopTest, AFailedPullOfTheHostWhileTheLoopRunsShowsItsError) {
  startEngine();
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(0)));
  server_.script("GET", "sync/changes",
                 {FakeResponse::error(503, "The drive is being maintained")});
  EXPECT_ANY_THROW(engine_->pull());
  EXPECT_EQ(engine_->status(), SyncStatus::error("The drive is being maintained"));
  EXPECT_EQ(streamRequests(), 1u);
  EXPECT_TRUE(engine_->isRunning());

  // The next change pulls and shows the stream's state again.
  addFolder(std::nullopt, "Next");
  server_.announceChange();
  EXPECT_TRUE(statusBecomes(SyncStatus::upToDate(1)));
}

// ---- Start and stop ---------------------------------------------------------------------------

TEST_F(SyncEngineLoopTest, StartTwiceRunsOneLoopAndStopThenStartRunsANewOne) {
  engine_ = makeEngine();
  engine_->start();
  engine_->start();
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(0)));
  ASSERT_TRUE(server_.events().waitForOpen(1));
  EXPECT_EQ(streamRequests(), 1u);

  engine_->stop();
  EXPECT_FALSE(engine_->isRunning());
  EXPECT_EQ(engine_->status(), SyncStatus::idle());
  engine_->start();
  EXPECT_TRUE(engine_->isRunning());
  ASSERT_TRUE(statusBecomes(SyncStatus::upToDate(0)));
  EXPECT_EQ(streamRequests(), 2u);
  ASSERT_TRUE(server_.events().waitForOpen(1));  // the old connection is gone

  // Stops and starts from two threads at once: whatever the order, a loop that runs at the end
  // owns the status, and one that does not has left it idle.
  for (int round = 0; round < 20; ++round) {
    std::thread stopper([&] { engine_->stop(); });
    engine_->start();
    stopper.join();
    if (engine_->isRunning()) {
      EXPECT_TRUE(statusBecomes(SyncStatus::upToDate(0))) << round;
    } else {
      EXPECT_EQ(engine_->status(), SyncStatus::idle()) << round;
    }
  }
  engine_->stop();
  EXPECT_EQ(engine_->status(), SyncStatus::idle());
}

// Wherever the loop waits, stop ends it at once, joins every thread it started and shows idle;
// nothing it started changes the database afterwards.
TEST_F(SyncEngineLoopTest, StopEndsTheLoopPromptlyWhereverItWaits) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before start
    std::function<bool()> waiting;  // the loop waits there
  };
  const Case cases[] = {
      {"a connection that gets no answer",
       [this] {
         ScriptedAnswer hung{FakeResponse{200, "", {}}};
         hung.hangs = true;
         server_.script("GET", "sync/events", hung);
       },
       [this] { return streamRequests() == 1 && engine_->status() == SyncStatus::connecting(); }},
      {"the first pull of a connection",
       [this] {
         ScriptedAnswer hung{FakeResponse::error(503, "never sent")};
         hung.hangs = true;
         server_.script("GET", "sync/changes", hung);
       },
       [this] { return changeRequests() == 1 && engine_->status() == SyncStatus::syncing(); }},
      {"the delay before a reconnect",
       [this] { server_.events().planNextConnection(Plan::resetBeforeHead()); },
       [this] { return clock_->pendingSleeps().size() == 1; }},
      {"an open stream",
       {},
       [this] {
         return engine_->status() == SyncStatus::upToDate(0) && clock_->pendingSleeps().size() == 1;
       }},
  };
  // The server starts its handler threads with its first request: before the count is taken.
  api_->fetchSyncChanges(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearLog();
    engine_ = makeEngine();
    const int threadsBefore = testing::processStatus().threads;
    if (c.arrange) c.arrange();
    engine_->start();
    ASSERT_TRUE(eventually(c.waiting));

    const auto began = std::chrono::steady_clock::now();
    engine_->stop();
    const auto took = std::chrono::steady_clock::now() - began;
    std::cout << "[ stop ] " << c.name << ": "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
    EXPECT_LT(took, 2s);  // a sanitizer build on a busy machine; milliseconds in fact
    EXPECT_EQ(engine_->status(), SyncStatus::idle());
    EXPECT_FALSE(engine_->isRunning());
    EXPECT_EQ(testing::processStatus().threads, threadsBefore);
    EXPECT_TRUE(clock_->pendingSleeps().empty());

    // Released now, the hung answers find nobody: nothing is stored, the status stays.
    server_.releaseHangs();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(engine_->status(), SyncStatus::idle());
    EXPECT_EQ(database_->cursor(), 0);
    engine_.reset();
  }
}

}  // namespace
}  // namespace varnel
