/*
 * Runs abortUploadSession against a scripted server and a clock the test moves by hand, and checks
 * how often it sends its DELETE, how long it waits between tries and what outcome it returns.
 * Where a wait is expected, the abort runs on a second thread that sleeps on the clock while the
 * test thread advances it or requests a stop; elsewhere it is called directly. The threaded tests
 * script the answers first, then start the abort, and join it before they read the outcome.
 */
#include "Varnel/upload/abort_upload_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "tests/upload/upload_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

class AbortUploadSessionTest : public testing::UploadServerFixture {
 protected:
  // Starts the abort of `uploadId` on a thread of its own, with the base delay of every caller.
  void startAbort(const std::string& uploadId) {
    // The id is captured by value: a call such as startAbort("u1") passes a temporary string that
    // is gone before the thread has finished with it.
    aborter_ = std::jthread([this, uploadId](std::stop_token stop) {
      outcome_ = abortUploadSession(uploadId, 1s, *api_, *clock_, stop);
      finished_ = true;
    });
  }

  std::size_t deletes(const std::string& uploadId) const {
    return server_.count("DELETE", "uploads/" + uploadId);
  }

  // Checks that the abort waits exactly `wait` on the clock before its next DELETE.
  void expectNextTryAfter(std::chrono::nanoseconds wait, const std::string& uploadId) {
    // The clock may move only once the abort sleeps on it; moved earlier, the advance would not
    // count towards this wait.
    ASSERT_TRUE(clock_->waitForSleepers(1));
    std::size_t before = deletes(uploadId);
    // Stops 1 ns short of the wait, where the abort must still be asleep, so a wait that is too
    // short shows up as an extra DELETE.
    clock_->advance(wait - 1ns);
    ASSERT_TRUE(clock_->waitForSleepers(1));
    EXPECT_EQ(deletes(uploadId), before) << "tried again before " << wait.count() << " ns";
    clock_->advance(1ns);
    // The next try has been made once the abort sleeps again or has ended.
    while (deletes(uploadId) == before) std::this_thread::sleep_for(1ms);
  }

  void finish() {
    aborter_.join();
    EXPECT_TRUE(finished_);
  }

  std::atomic<bool> finished_ = false;
  // Starts as `ended`, which is also a real result, so it tells something only after finish() has
  // joined the thread.
  std::atomic<AbortOutcome> outcome_ = AbortOutcome::ended;
  std::jthread aborter_;  // last: joined before what it uses goes
};

testing::ScriptedAnswer answer(int status, int times,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  testing::FakeResponse response = testing::FakeResponse::error(status, "busy");
  response.headers.insert(response.headers.end(), headers.begin(), headers.end());
  return testing::ScriptedAnswer{response, 0ms, false, false, times};
}

TEST_F(AbortUploadSessionTest, TriesFourTimesWaitingOneTwoAndFourSecondsThenGivesUp) {
  server_.script("DELETE", "uploads/u1", answer(503, 4));
  Instant start = clock_->monotonicNow();
  startAbort("u1");
  expectNextTryAfter(1s, "u1");
  expectNextTryAfter(2s, "u1");
  expectNextTryAfter(4s, "u1");
  // The fourth 503 is followed by no further wait, so the total is 1 + 2 + 4 = 7 s.
  finish();
  EXPECT_EQ(deletes("u1"), 4u);
  EXPECT_EQ(clock_->monotonicNow() - start, 7s);
  EXPECT_EQ(outcome_, AbortOutcome::unanswered);
}

TEST_F(AbortUploadSessionTest, EndsASessionAfterOneBusyAnswerAndWaitsAsTheServerAsks) {
  UploadSession session = openMultipart(2);
  std::string id = session.uploadId;
  // The scripted 503 serves one DELETE; the second reaches the server's own route and aborts the
  // session. The 3 s asked for replace the base delay of 1 s.
  server_.script("DELETE", "uploads/" + id, answer(503, 1, {{"Retry-After", "3"}}));
  startAbort(id);
  expectNextTryAfter(3s, id);
  finish();
  EXPECT_EQ(outcome_, AbortOutcome::ended);
  EXPECT_EQ(deletes(id), 2u);
  EXPECT_EQ(server_.withState([&](testing::FakeDriveState& state) {
    return state.uploads.sessions.at(id).state;
  }),
            testing::FakeUpload::State::aborted);
}

TEST_F(AbortUploadSessionTest, GivesUpAtOnceOnWhatWaitingCannotMend) {
  struct Case {
    const char* what;
    std::optional<testing::ScriptedAnswer> answer;  // none: the route's own 404
    AbortOutcome outcome;
  } cases[] = {
      {"unknown session (404)", std::nullopt, AbortOutcome::ended},
      {"429 asking for 30 s", answer(429, 1, {{"Retry-After", "30"}}), AbortOutcome::unanswered},
      {"503 asking for 6 s", answer(503, 1, {{"Retry-After", "6"}}), AbortOutcome::unanswered},
      {"400", answer(400, 1), AbortOutcome::refused},
      {"409", answer(409, 1), AbortOutcome::refused},
  };
  for (const Case& c : cases) {
    // An id of its own, "gone-0" to "gone-4", keeps the DELETE count of one case apart from the
    // next.
    std::string id = std::string("gone-") + std::to_string(&c - cases);
    if (c.answer) server_.script("DELETE", "uploads/" + id, *c.answer);
    Instant start = clock_->monotonicNow();
    // Called on the test thread, where nothing advances the clock. The 6 s asked for here are too
    // long to wait, while the 3 s of the test above are waited out.
    EXPECT_EQ(abortUploadSession(id, 1s, *api_, *clock_), c.outcome) << c.what;
    EXPECT_EQ(deletes(id), 1u) << c.what;
    EXPECT_EQ(clock_->monotonicNow(), start) << c.what;
  }
}

TEST_F(AbortUploadSessionTest, AStopEndsTheWaitWithoutAnotherTry) {
  server_.script("DELETE", "uploads/u2", answer(503, 4));
  startAbort("u2");
  // Without this, the stop could come before the first DELETE, and the count would be 0 as in the
  // next test.
  ASSERT_TRUE(clock_->waitForSleepers(1));
  aborter_.request_stop();
  finish();
  EXPECT_EQ(deletes("u2"), 1u);
  EXPECT_EQ(outcome_, AbortOutcome::unanswered);
}

TEST_F(AbortUploadSessionTest, AStopBeforehandSendsNothingAndNeverFails) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(abortUploadSession("u3", 1s, *api_, *clock_, stop.get_token()),
            AbortOutcome::unanswered);
  EXPECT_EQ(deletes("u3"), 0u);
}

}  // namespace
}  // namespace varnel
