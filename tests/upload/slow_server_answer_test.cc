// A server that is slow but works: the session opening or the completion of an upload is handled
// at once and its answer held on the wire. An answer within the API client's request time-out is
// waited for; one that comes later leaves nothing behind: a session opened too late is aborted,
// and a completion answered too late is found by looking its node up, never by asking again. In
// every case the file is on the server, one session was used, every other one aborted, and the
// row settled.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/gate.h"
#include "tests/upload/uploader_execution_fixture.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriveState;
using testing::FakeResponse;
using testing::FakeUpload;
using testing::Gate;

constexpr std::string_view kOpening = "uploads";
constexpr std::string_view kSlowCompletion = "uploads/[^/]+/complete";

class SlowServerAnswerTest : public testing::UploaderExecutionFixture {
 protected:
  ~SlowServerAnswerTest() override {
    for (const std::shared_ptr<Gate>& gate : gates_) gate->open();
  }

  // The next POST whose path `pattern` matches is handled at once; its answer waits on the wire
  // until the returned gate opens.
  std::shared_ptr<Gate> holdNextAnswer(std::string_view pattern) {
    auto gate = std::make_shared<Gate>();
    gates_.push_back(gate);
    server_.scriptMatching("POST", std::string(pattern),
                           {.response = {}, .handled = true, .holdsAnswer = gate});
    return gate;
  }

  std::size_t posts(std::string_view pattern) const {
    const std::regex matching{std::string(pattern)};
    std::size_t count = 0;
    for (const testing::RecordedRequest& request : server_.requests()) {
      if (request.method == "POST" && std::regex_match(request.path, matching)) ++count;
    }
    return count;
  }

  // The look-ups of a folder's nodes the server received.
  std::size_t lookUps() const { return server_.count("GET", "nodes"); }

  std::vector<FakeUpload> sessions() {
    return server_.withState([](FakeDriveState& state) {
      std::vector<FakeUpload> all;
      for (const auto& [id, upload] : state.uploads.sessions) all.push_back(upload);
      return all;
    });
  }

  // One case: `held`'s next answer is held on the wire for `heldFor` on the uploader's clock (the
  // bound and a second more when none is given), then let go. Within the bound the attempt takes
  // it; past the bound the attempt has given up by then. More attempts follow until the row is
  // gone. `lookUpRefusedOnce`: the first look-up of a folder's nodes is answered 503.
  struct Case {
    const char* name;
    std::string_view held;
    std::optional<std::chrono::nanoseconds> heldFor = std::nullopt;
    bool lookUpRefusedOnce = false;
  };

  void runCase(const Case& c) {
    SCOPED_TRACE(c.name);
    server_.clearLog();
    std::unique_ptr<Uploader> uploader = makeExecutingUploader();
    const std::chrono::nanoseconds bound = Uploader::kServerCallTimeout;
    const std::chrono::nanoseconds heldFor = c.heldFor.value_or(bound + 1s);
    const std::string name = "slow-" + std::to_string(++files_) + ".txt";
    const std::string content = patternText(3000 + files_, files_);
    const NodeRecord node = newLocalFile(name);
    const UploadRecord row = pendingRow(node, "w-" + name, content);
    const std::vector<FakeUpload> before = sessions();
    std::shared_ptr<Gate> answer = holdNextAnswer(c.held);

    std::future<void> attempt =
        std::async(std::launch::async, [&] { uploader->upload(rowNow(*row.id), {}); });
    ASSERT_TRUE(testing::eventually([&] { return posts(c.held) == 1; }));
    ASSERT_TRUE(clock_->waitForSleeperDueBy(clock_->monotonicNow() + bound));
    if (c.lookUpRefusedOnce) {
      server_.script("GET", "nodes", {.response = FakeResponse::error(503, "Busy")});
    }
    clock_->advance(heldFor);
    if (heldFor < bound) {
      // Still waited for: the answer goes through.
      answer->open();
      attempt.get();
    } else {
      // Given up by now; the answer comes after.
      attempt.get();
      answer->open();
    }
    for (int more = 0; more < 3 && database_->upload(*row.id); ++more) {
      uploadAdvancing(*uploader, rowNow(*row.id));
    }

    EXPECT_FALSE(database_->upload(*row.id));
    std::vector<FakeUpload> completed;
    EXPECT_TRUE(testing::eventually([&] {
      completed.clear();
      for (const FakeUpload& session : sessions()) {
        bool old = false;
        for (const FakeUpload& earlier : before) old = old || earlier.uploadId == session.uploadId;
        if (old) continue;
        if (session.state == FakeUpload::State::completed) {
          completed.push_back(session);
        } else if (session.state != FakeUpload::State::aborted) {
          return false;  // a session neither used nor ended
        }
      }
      return true;
    })) << "a session is still open";
    ASSERT_EQ(completed.size(), 1u);
    const FakeUpload& used = completed[0];
    EXPECT_EQ(storedPlaintext(used), bytesOf(content));
    EXPECT_EQ(database_->node(*node.inode)->id, used.nodeIdCompleted);
    EXPECT_EQ(database_->node(*node.inode)->versionId, used.versionId);
    // The completion went once: an unanswered one is settled by the node it made.
    EXPECT_EQ(server_.count("POST", "uploads/" + used.uploadId + "/complete"), 1u);
    if (c.held == kSlowCompletion && heldFor >= bound) {
      EXPECT_GT(lookUps(), 0u);
    }
    server_.clearScripts();
    answer->open();
  }

  int files_ = 0;

  std::vector<std::shared_ptr<Gate>> gates_;
};

// A session opening answered late opens one session: within the bound it is the one used; past
// it, it is aborted as soon as its answer comes, and the next attempt's session is used.
TEST_F(SlowServerAnswerTest, ASlowSessionOpeningLeavesOneSessionUsedAndEveryOtherAborted) {
  runCase({"answered after 40 s", kOpening, 40s});
  runCase({"answered after the bound", kOpening});
}

// A completion answered late is sent once: within the bound its answer is recorded; past it, the
// node it made is looked up and recorded, in that attempt or, when the look-up fails, the next.
TEST_F(SlowServerAnswerTest, ASlowCompletionIsSentOnceAndSettledByItsNode) {
  runCase({"answered after 40 s", kSlowCompletion, 40s});
  runCase({"answered after the bound", kSlowCompletion});
  runCase(
      {"answered after the bound, its first look-up refused", kSlowCompletion, std::nullopt, true});
}

}  // namespace
}  // namespace varnel
