// The budget of refusal lines per caller, on a manual clock. The service's tests show it against
// real clients on the helper's socket.

#include "Tolvane/refusal_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/support/capturing_log_sink.h"
#include "tests/support/manual_clock.h"

namespace tolvane {
namespace {

using ::testing::ElementsAre;

class RefusalLogTest : public ::testing::Test {
 protected:
  long count(const std::string& message) const {
    std::vector<std::string> messages = sink_->messages();
    return std::count(messages.begin(), messages.end(), message);
  }

  std::shared_ptr<varnel::testing::CapturingLogSink> sink_ =
      std::make_shared<varnel::testing::CapturingLogSink>();
  varnel::testing::ManualClock clock_;
  RefusalLog log_{varnel::Logger("app.quillbox.mac.tolvane", "TolvaneService", sink_), clock_};
};

TEST_F(RefusalLogTest, EachCallerHasItsOwnBudgetPerWindow) {
  for (int i = 0; i < 30; ++i) log_.log(7, "seven");
  log_.log(8, "eight");
  EXPECT_EQ(count("seven"), RefusalLog::burst);
  EXPECT_EQ(count("eight"), 1);

  // Within the window, 7 stays quiet; once it has passed, its next line carries the count.
  clock_.advance(RefusalLog::window - std::chrono::seconds(1));
  log_.log(7, "seven");
  EXPECT_EQ(count("seven"), RefusalLog::burst);
  clock_.advance(std::chrono::seconds(1));
  log_.log(7, "seven");
  EXPECT_EQ(sink_->messages().back(), "seven (11 earlier refusals of uid 7 not logged)");
  EXPECT_EQ(sink_->lines().back().level, varnel::LogLevel::error);

  log_.flush();  // nothing left out any more
  EXPECT_EQ(sink_->messages().back(), "seven (11 earlier refusals of uid 7 not logged)");
}

TEST_F(RefusalLogTest, FlushLogsWhatEveryCallerLeftOutOnce) {
  for (int i = 0; i < 25; ++i) log_.log(7, "seven");
  for (int i = 0; i < 21; ++i) log_.log(8, "eight");
  log_.log(9, "nine");
  log_.flush();
  std::vector<std::string> messages = sink_->messages();
  EXPECT_THAT(
      std::vector<std::string>(messages.end() - 2, messages.end()),
      ElementsAre("5 refusals of uid 7 were not logged", "1 refusal of uid 8 was not logged"));
  log_.flush();
  EXPECT_EQ(sink_->messages().size(), messages.size());
}

TEST_F(RefusalLogTest, KeepsABoundedNumberOfCallersAndLosesNoCount) {
  // A thousand callers (a user's subordinate uids), each over its budget, in turn.
  constexpr uid_t kCallers = 1000;
  for (uid_t caller = 100000; caller < 100000 + kCallers; ++caller) {
    for (int i = 0; i < RefusalLog::burst + 2; ++i) log_.log(caller, "flood");
    ASSERT_LE(log_.callersKept(), RefusalLog::maxCallers);
  }
  log_.flush();
  EXPECT_EQ(count("flood"), static_cast<long>(kCallers) * RefusalLog::burst);
  // Every caller's two left-out lines are counted, when it was forgotten or at the flush.
  for (uid_t caller : {uid_t{100000}, uid_t{100000 + kCallers / 2}, uid_t{100000 + kCallers - 1}}) {
    EXPECT_EQ(count("2 refusals of uid " + std::to_string(caller) + " were not logged"), 1);
  }
  EXPECT_EQ(sink_->messages().size(), static_cast<std::size_t>(kCallers) * (RefusalLog::burst + 1));
}

TEST_F(RefusalLogTest, ForgetsCallersWithNothingLeftOutFirst) {
  // The oldest caller has lines left out; all others have used their window up and nothing more.
  for (int i = 0; i < RefusalLog::burst + 3; ++i) log_.log(1, "oldest");
  for (uid_t caller = 2; caller <= RefusalLog::maxCallers; ++caller) log_.log(caller, "other");
  clock_.advance(RefusalLog::window);
  log_.log(1000, "newcomer");
  EXPECT_EQ(sink_->messages().back(), "newcomer");
  EXPECT_EQ(log_.callersKept(), 2u);
  // The oldest caller's count stays with it, for its next line.
  log_.log(1, "oldest");
  EXPECT_EQ(sink_->messages().back(), "oldest (3 earlier refusals of uid 1 not logged)");
}

}  // namespace
}  // namespace tolvane
