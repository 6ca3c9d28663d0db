// The maintainer's run loop against the fake server on a manual clock: passes are counted by the
// pending listings the server received.

#include "Varnel/sharing/share_maintainer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/sharing/sharing_fixture.h"
#include "tests/support/eventually.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::ScriptedAnswer;

class ShareMaintainerTest : public testing::SharingFixture {
 protected:
  ~ShareMaintainerTest() override {
    loop.request_stop();
    server.releaseHangs();
    if (loop.joinable()) loop.join();
  }

  // Starts the run loop on a thread of the test; it stores every result it is handed.
  void start() {
    loop = std::jthread([this](std::stop_token stop) {
      maintainer.run(
          [this](const ShareMaintainer::Result& result) {
            std::lock_guard lock(mutex);
            results.push_back(result);
          },
          stop);
    });
  }

  std::size_t passes() const { return server.count("GET", "shares/pending"); }
  std::size_t resultCount() {
    std::lock_guard lock(mutex);
    return results.size();
  }
  ShareMaintainer::Result result(std::size_t index) {
    std::lock_guard lock(mutex);
    return results.at(index);
  }

  // Waits until `count` passes have reached the server and `handled` results were handed over.
  void waitFor(std::size_t count, std::size_t handled) {
    ASSERT_TRUE(testing::eventually([&] { return passes() == count && resultCount() == handled; }))
        << passes() << " passes, " << resultCount() << " results";
  }

  ShareMaintainer maintainer{sealer, clock, 120s};
  std::mutex mutex;
  std::vector<ShareMaintainer::Result> results;  // guarded by mutex
  std::jthread loop;
};

TEST_F(ShareMaintainerTest, TenTriggersDuringAPassGiveOneFurtherPassAfterThePause) {
  EXPECT_EQ(ShareMaintainer::defaultInterval, 120s);
  server.script(
      "GET", "shares/pending",
      ScriptedAnswer{FakeResponse::json(200, {{"shares", nlohmann::ordered_json::array()}}), 0ms,
                     /*hangs=*/true});
  start();
  maintainer.trigger();
  waitFor(1, 0);
  for (int index = 0; index < 10; ++index) maintainer.trigger();
  server.releaseHangs();
  waitFor(1, 1);
  EXPECT_EQ(std::get<ShareMaintenanceReport>(result(0)), ShareMaintenanceReport{});

  // The pause runs from the end of the pass: nothing before 120 s, the buffered trigger at 120 s.
  Instant passEnded = clock->monotonicNow();
  ASSERT_TRUE(clock->waitForSleeperDueBy(passEnded + 120s));
  EXPECT_EQ(clock->pendingSleeps(), std::vector<std::chrono::nanoseconds>{120s});
  clock->advance(119s);
  ASSERT_TRUE(clock->waitForSleepers(1));
  EXPECT_EQ(passes(), 1u);
  clock->advance(1s);
  waitFor(2, 2);

  // Ten triggers were one: after the next pause the loop waits for a trigger again.
  ASSERT_TRUE(clock->waitForSleeperDueBy(clock->monotonicNow() + 120s));
  clock->advance(120s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(passes(), 2u);
  maintainer.trigger();
  waitFor(3, 3);
}

TEST_F(ShareMaintainerTest, AFailedPassGoesToTheHandlerAndTheLoopGoesOn) {
  server.script("GET", "shares/pending", {FakeResponse::error(503, "Maintenance")});
  maintainer.trigger();  // before the loop starts: it is kept for the first pass
  start();
  waitFor(1, 1);
  std::exception_ptr error = std::get<std::exception_ptr>(result(0));
  EXPECT_EQ(userFacingDescription(error), "Maintenance");

  maintainer.trigger();
  ASSERT_TRUE(clock->waitForSleeperDueBy(clock->monotonicNow() + 120s));
  clock->advance(120s);
  waitFor(2, 2);
  EXPECT_EQ(std::get<ShareMaintenanceReport>(result(1)), ShareMaintenanceReport{});
}

TEST_F(ShareMaintainerTest, StoppingEndsTheLoopWhileItWaitsPausesOrRunsAPass) {
  // While it waits for a trigger.
  start();
  std::this_thread::sleep_for(20ms);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(passes(), 0u);

  // While it pauses.
  maintainer.trigger();
  start();
  waitFor(1, 1);
  ASSERT_TRUE(clock->waitForSleepers(1));
  loop.request_stop();
  loop.join();

  // While a pass runs: the cancelled pass reaches no handler.
  server.script(
      "GET", "shares/pending",
      ScriptedAnswer{FakeResponse::json(200, {{"shares", nlohmann::ordered_json::array()}}), 0ms,
                     /*hangs=*/true});
  maintainer.trigger();
  start();
  waitFor(2, 1);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(resultCount(), 1u);
}

}  // namespace
}  // namespace varnel
