// Uploaders of two real processes on one container: only the one holding the run claim uploads,
// the other waits (sweeping as an idle loop would), and no snapshot of the running one is ever
// swept. Raced many times: QUILLBOX_UPLOADER_RACES sets how many (8 by default).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "tests/support/gated_processes.h"
#include "tests/upload/uploader_fixture.h"

namespace varnel {
namespace {

using testing::FakeDriveState;
using testing::FakeUpload;

int races() {
  const char* text = std::getenv("QUILLBOX_UPLOADER_RACES");
  return text ? std::max(1, std::atoi(text)) : 8;
}

class UploaderProcessesTest : public testing::UploaderFixture {
 protected:
  // The [claimed, released] spans the processes wrote to `folder`.
  static std::vector<std::pair<std::int64_t, std::int64_t>> spans(
      const std::filesystem::path& folder) {
    std::vector<std::pair<std::int64_t, std::int64_t>> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::pair<std::int64_t, std::int64_t> span;
      std::ifstream(entry.path()) >> span.first >> span.second;
      found.push_back(span);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(UploaderProcessesTest, OneProcessUploadsAtATimeAndNeitherSweepsTheOthersSnapshot) {
  constexpr int kRounds = 5;
  NodeRecord node = newLocalFile("shared.txt");
  UploadRecord row = pendingRow(node, "shared-staging", "the same row for both processes");

  for (int race = 0; race < races(); ++race) {
    SCOPED_TRACE("race " + std::to_string(race));
    std::filesystem::path out = temp_ / ("race-" + std::to_string(race));
    std::filesystem::create_directory(out);
    testing::GatedProcesses processes(
        testing::testBinary("uploader_process"), 2,
        {group_.containerURL().string(), server_.baseURL().absoluteString(),
         std::to_string(*row.id), std::to_string(kRounds), out.string()});
    processes.release();
    EXPECT_EQ(processes.waitAll(), (std::vector<int>{0, 0}));

    // Both ran, one after the other.
    std::vector<std::pair<std::int64_t, std::int64_t>> ran = spans(out);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_LT(ran[0].second, ran[1].first);
  }

  // Each session replaced the one before it: only the last is open, and its snapshot is the
  // only one left.
  UploadRecord last = rowNow(*row.id);
  std::vector<FakeUpload::State> states = server_.withState([](FakeDriveState& state) {
    std::vector<FakeUpload::State> found;
    for (const auto& [id, session] : state.uploads.sessions) found.push_back(session.state);
    return found;
  });
  EXPECT_EQ(states.size(), static_cast<std::size_t>(races() * 2 * kRounds));
  EXPECT_EQ(std::count(states.begin(), states.end(), FakeUpload::State::open), 1);
  EXPECT_EQ(server_.withState([&](FakeDriveState& state) {
    return state.uploads.sessions.at(*last.uploadId).state;
  }),
            FakeUpload::State::open);
  EXPECT_EQ(stagingNames(), (std::set<std::string>{"shared-staging", *last.snapshotName}));
}

}  // namespace
}  // namespace varnel
