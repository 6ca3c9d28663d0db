/*
 * Checks the retry rules twice: as a table over nextRetryAt, which turns one failure into the time
 * of the next call or nothing, and as whole withRetry loops. Failures travel as exception
 * pointers, so API, transport and other errors fit one table and one script. The loops run on a
 * worker thread that sleeps on a manual clock while the test thread moves the time, so call times
 * are exact and no test sits through a real pause.
 */
#include "Varnel/filesystem/with_retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/transport_error.h"
#include "tests/support/manual_clock.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

// Without retryAfter the error carries no pause from the server, which differs from a pause of
// zero.
std::exception_ptr status(int code, std::optional<std::chrono::nanoseconds> retryAfter = {}) {
  return std::make_exception_ptr(APIError(code, "failed", std::nullopt, retryAfter));
}

std::exception_ptr transport(TransportError::Kind kind) {
  return std::make_exception_ptr(TransportError(kind, "no answer"));
}

// The pause is 250 ms doubled once per earlier attempt, so attempt 3 waits 250 * 8 = 2000 ms.
// Attempts count from 0, and a failure at attempt 4, the fifth call, ends the retries. A 503 or
// 429 is retried even when the call is not idempotent; a 500 or a lost connection needs
// idempotence. The pause must end strictly before the deadline.
TEST(NextRetryAtTest, FollowsTheTransienceThePausesAndTheDeadline) {
  const Instant now{1000s};
  struct Case {
    const char* what;
    std::exception_ptr failure;
    int attempt;
    bool idempotent;
    std::optional<Instant> deadline;
    std::optional<Instant> expected;
  };
  const Case cases[] = {
      {"first pause", status(503), 0, false, std::nullopt, now + 250ms},
      {"second pause doubles", status(503), 1, false, std::nullopt, now + 500ms},
      {"fourth pause", status(429), 3, false, std::nullopt, now + 2s},
      {"no sixth call", status(503), 4, true, std::nullopt, std::nullopt},
      {"Retry-After decides", status(503, 3s), 0, false, std::nullopt, now + 3s},
      {"Retry-After zero", status(503, 0s), 2, false, std::nullopt, now},
      {"Retry-After of exactly 5 s", status(503, 5s), 0, false, std::nullopt, now + 5s},
      {"Retry-After past 5 s", status(503, 6s), 0, false, std::nullopt, std::nullopt},
      {"Retry-After 30 s", status(503, 30s), 0, true, std::nullopt, std::nullopt},
      {"500 only when idempotent", status(500), 0, false, std::nullopt, std::nullopt},
      {"500 idempotent", status(500), 0, true, std::nullopt, now + 250ms},
      {"404 never", status(404), 0, true, std::nullopt, std::nullopt},
      {"lost connection, not idempotent", transport(TransportError::Kind::connectionLost), 0, false,
       std::nullopt, std::nullopt},
      {"lost connection, idempotent", transport(TransportError::Kind::connectionLost), 1, true,
       std::nullopt, now + 500ms},
      {"cancelled call", transport(TransportError::Kind::cancelled), 0, true, std::nullopt,
       std::nullopt},
      {"other errors", std::make_exception_ptr(std::runtime_error("x")), 0, true, std::nullopt,
       std::nullopt},
      {"pause ending at the deadline", status(503), 0, false, now + 250ms, std::nullopt},
      {"pause ending before the deadline", status(503), 0, false, now + 251ms, now + 250ms},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(nextRetryAt(test.failure, test.attempt, test.idempotent, test.deadline, now),
              test.expected)
        << test.what;
  }
}

// Runs withRetry on a thread over calls that fail with `failures` in turn and then answer 7,
// moving the manual clock past every pause; returns the clock's time at each call.
struct RetryRun {
  std::vector<Instant> calls;
  std::exception_ptr failure;
};

RetryRun runOver(ManualClock& clock, std::vector<std::exception_ptr> failures, bool idempotent) {
  RetryRun run;
  std::atomic<bool> done = false;
  std::jthread worker([&] {
    try {
      // The empty stop token can never request a stop, and there is no deadline, so only the
      // failures and the attempt limit end this loop.
      withRetry(idempotent, std::nullopt, clock, {}, [&] {
        run.calls.push_back(clock.monotonicNow());
        // The call is recorded first, so call n finds its failure at index n - 1, and the call
        // after the last failure succeeds.
        if (run.calls.size() <= failures.size()) {
          std::rethrow_exception(failures[run.calls.size() - 1]);
        }
        return 7;
      });
    } catch (...) {
      run.failure = std::current_exception();
    }
    // Set after the last write to run, so the test thread may read run once it sees this flag.
    done = true;
  });
  while (!done) {
    // The timeout lets the loop look at done again when nobody sleeps any more. Steps of 250 ms,
    // the shortest pause used here, wake each sleeper exactly on time: a 500 ms pause takes two.
    if (clock.waitForSleepers(1, 20ms)) clock.advance(250ms);
  }
  return run;
}

TEST(WithRetryTest, PausesOnTheClockBetweenCallsAndReturnsTheFirstSuccess) {
  ManualClock clock;
  const Instant start = clock.monotonicNow();
  RetryRun run = runOver(clock, {status(503), status(503)}, false);
  EXPECT_FALSE(run.failure);
  EXPECT_EQ(run.calls, (std::vector<Instant>{start, start + 250ms, start + 750ms}));
}

TEST(WithRetryTest, PassesTheLastFailureOnUnchanged) {
  ManualClock clock;
  // Five failures use up the five calls; a sixth would return 7 and leave no failure to check.
  RetryRun run = runOver(clock, std::vector<std::exception_ptr>(5, status(503)), true);
  EXPECT_EQ(run.calls.size(), 5u);
  ASSERT_TRUE(run.failure);
  EXPECT_THROW(std::rethrow_exception(run.failure), APIError);

  run = runOver(clock, {transport(TransportError::Kind::connectionLost)}, false);
  EXPECT_EQ(run.calls.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(run.failure), TransportError);
}

TEST(WithRetryTest, AStopDuringAPauseEndsTheLoopWithTheCancellation) {
  ManualClock clock;
  std::stop_source stop;
  int calls = 0;
  std::exception_ptr failure;
  std::jthread worker([&] {
    try {
      withRetry(true, std::nullopt, clock, stop.get_token(), [&]() -> int {
        ++calls;
        std::rethrow_exception(status(503));
      });
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Waits until the first call has failed and its pause has begun. The clock is not moved, so the
  // stop is what ends the pause.
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  // calls and failure are plain variables, so the worker must have ended before they are read.
  worker.join();
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
}

}  // namespace
}  // namespace varnel::testing
