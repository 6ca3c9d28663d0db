// The event loop end to end in real processes: the engine runs in a process of its own against
// the fake drive server, another device changes the drive through the server's API (this test,
// with its own client and token), and a third process watches the database-changed notification
// and reads the database. The time from the server taking a change to the watcher reading it is
// measured over 200 changes.
//
// The soak drops, stalls, refuses and ends the stream at random while the drive changes, and
// shows that the database ends equal to the server's tree, that the engine's process stays flat
// in memory and threads, and that its status is not left stale. Its short form runs in every test
// run; run it by hand for ten minutes with scripts/sync-soak.sh (QUILLBOX_SYNC_SOAK_SECONDS).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/peak_memory.h"
#include "tests/support/process_status.h"
#include "tests/support/scoped_environment.h"
#include "tests/sync/drive_tree.h"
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

std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class SyncEventProcessTest : public testing::SyncEngineFixture {
 protected:
  SyncEventProcessTest() {
    // Notifications of these processes stay among them.
    std::filesystem::create_directory(temp_ / "runtime");
    ::chmod((temp_ / "runtime").c_str(), 0700);
    environment_.set("XDG_RUNTIME_DIR", (temp_ / "runtime").string());
    deviceToken_ = onServer([](FakeDriveState& state) { return state.addDevice(); });
    device_ = std::make_shared<APIClient>(
        server_.baseURL(), std::make_shared<InMemoryTokenStore>(AuthTokens{deviceToken_, "unused"}),
        std::make_shared<CurlTransport>());
  }

  ~SyncEventProcessTest() override {
    if (workerPid_ > 0) ::kill(workerPid_, SIGKILL);
  }

  // Starts the engine's process; returns once it has said its pid.
  void startWorker(std::chrono::milliseconds idle, std::chrono::milliseconds baseDelay,
                   std::chrono::milliseconds maxDelay) {
    worker_ = std::make_unique<testing::ChildProcess>(
        SYNC_EVENT_WORKER,
        std::vector<std::string>{(temp_ / "drive.sqlite").string(),
                                 server_.baseURL().absoluteString(), "access-1", "refresh-1",
                                 std::to_string(idle.count()), std::to_string(baseDelay.count()),
                                 std::to_string(maxDelay.count()), workerReport().string()});
    ASSERT_TRUE(eventually([&] {
      std::vector<std::string> lines = linesOf(workerReport());
      if (lines.empty() || !lines.front().starts_with("pid ")) return false;
      workerPid_ = std::stoi(lines.front().substr(4));
      return true;
    }));
  }

  // Stops the engine's process as a host stops: SIGTERM, then `stop`. Returns how long stop took.
  std::chrono::microseconds stopWorker() {
    ::kill(workerPid_, SIGTERM);
    EXPECT_EQ(worker_->wait(), 0);
    workerPid_ = -1;
    std::vector<std::string> lines = linesOf(workerReport());
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() < 2) return {};
    EXPECT_EQ(lines.back(), "final idle");
    const std::string& stopped = lines[lines.size() - 2];
    EXPECT_TRUE(stopped.starts_with("stopped ")) << stopped;
    return std::chrono::microseconds(std::stoll(stopped.substr(8)));
  }

  // The engine's last status as it reported it ("upToDate(42)").
  std::string lastStatus() const {
    std::string last;
    for (const std::string& line : linesOf(workerReport())) {
      if (line.starts_with("status ")) last = line.substr(7);
    }
    return last;
  }

  std::int64_t feedCursor() {
    return onServer([](FakeDriveState& state) { return state.changeFeed.cursor(); });
  }

  std::string treeDifference() {
    std::vector<testing::TreeRow> server =
        onServer([](FakeDriveState& state) { return testing::serverTree(state, nullptr); });
    return testing::treeDifference(testing::storedTree(*database_), server);
  }

  std::filesystem::path workerReport() const { return temp_ / "worker.report"; }
  std::filesystem::path watcherReport() const { return temp_ / "watcher.report"; }

  testing::ScopedEnvironment environment_;
  std::string deviceToken_;
  std::shared_ptr<APIClient> device_;  // the other device, with a client of its own
  std::unique_ptr<testing::ChildProcess> worker_;
  pid_t workerPid_ = -1;
};

TEST_F(SyncEventProcessTest, ChangesOfAnotherDeviceReachAWatchingProcessAtOnce) {
  testing::ChildProcess watcher(
      SYNC_EVENT_WATCHER,
      std::vector<std::string>{(temp_ / "drive.sqlite").string(), watcherReport().string()});
  ASSERT_TRUE(eventually([&] { return !linesOf(watcherReport()).empty(); }));
  startWorker(30s, 50ms, 1s);
  ASSERT_TRUE(eventually([&] { return lastStatus() == "upToDate(0)"; }));

  // Each change waits for the watcher to read it before the next, so that every latency is one
  // change's own: create, rename and trash, round after round.
  constexpr int kChanges = 200;
  std::vector<std::chrono::nanoseconds> latencies;
  std::optional<std::string> current;
  std::size_t watcherLinesRead = 1;  // "ready"
  for (int i = 0; i < kChanges; ++i) {
    switch (i % 3) {
      case 0:
        current = device_->createPlainFolder(std::nullopt, "Folder " + std::to_string(i)).id;
        break;
      case 1:
        device_->renameNode(*current, "Renamed " + std::to_string(i), std::nullopt);
        break;
      default:
        device_->trashNode(*current);
        break;
    }
    const testing::FakeDriveServer::ChangeAcceptance accepted = server_.changeAcceptances().back();
    ASSERT_EQ(accepted.cursor, i + 1);
    std::optional<std::chrono::nanoseconds> readAt;
    ASSERT_TRUE(eventually(
        [&] {
          std::vector<std::string> lines = linesOf(watcherReport());
          for (; watcherLinesRead < lines.size(); ++watcherLinesRead) {
            std::istringstream fields(lines[watcherLinesRead]);
            std::int64_t cursor = 0, rows = 0, at = 0;
            fields >> cursor >> rows >> at;
            if (cursor >= accepted.cursor) {
              readAt = std::chrono::nanoseconds(at);
              ++watcherLinesRead;
              return true;
            }
          }
          return false;
        },
        10s))
        << "change " << i << " never reached the watcher";
    latencies.push_back(*readAt - accepted.acceptedAt.time_since_epoch());
  }
  EXPECT_EQ(treeDifference(), "");
  EXPECT_EQ(lastStatus(), "upToDate(" + std::to_string(kChanges) + ")");

  std::sort(latencies.begin(), latencies.end());
  auto ms = [](std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::cout << "[ latency ] server took a change -> watcher read its row, " << kChanges
            << " changes: p50 " << ms(latencies[latencies.size() / 2]) << " ms, p95 "
            << ms(latencies[latencies.size() * 95 / 100]) << " ms, max " << ms(latencies.back())
            << " ms\n";
  EXPECT_GT(latencies.front(), 0ns);

  const std::chrono::microseconds stopTook = stopWorker();
  std::cout << "[ stop ] the engine's process stopped in " << stopTook.count() << " us\n";
  watcher.kill();
}

// The soak's length: QUILLBOX_SYNC_SOAK_SECONDS, 30 s by default.
std::chrono::seconds soakLength() {
  const char* text = std::getenv("QUILLBOX_SYNC_SOAK_SECONDS");
  return std::chrono::seconds(text ? std::max(5, std::atoi(text)) : 30);
}

TEST_F(SyncEventProcessTest, SoakThroughDropsStallsRefusalsAndRestarts) {
  // The sanitizer's quarantine of freed blocks would look like growth.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment_.set("ASAN_OPTIONS",
                   std::string(asan ? asan : "") + (asan ? ":" : "") + "quarantine_size_mb=1");
  constexpr auto kIdle = 300ms;
  const Plan healthy = Plan::keptAlive(100ms);
  server_.events().planNextConnection(healthy);
  startWorker(kIdle, 20ms, 300ms);

  std::mt19937 random(std::random_device{}());
  auto chance = [&random](int percent) { return static_cast<int>(random() % 100) < percent; };
  std::vector<std::string> live;
  std::vector<testing::ProcessStatus> samples;
  auto nextSample = std::chrono::steady_clock::now();
  int changes = 0, drops = 0, closes = 0, refusals = 0, stalls = 0;
  const auto end = std::chrono::steady_clock::now() + soakLength();
  while (std::chrono::steady_clock::now() < end) {
    // The next connection: mostly healthy, else reset before its answer.
    server_.events().clearPlans();
    if (chance(15)) {
      server_.events().planNextConnection(Plan::resetBeforeHead());
      ++refusals;
    } else {
      server_.events().planNextConnection(healthy);
    }
    const int action = static_cast<int>(random() % 100);
    if (action < 60) {
      if (live.empty() || chance(40)) {
        live.push_back(device_->createPlainFolder(std::nullopt, "F" + std::to_string(changes)).id);
      } else if (chance(60)) {
        device_->renameNode(live[random() % live.size()], "R" + std::to_string(changes),
                            std::nullopt);
      } else {
        std::size_t index = random() % live.size();
        device_->trashNode(live[index]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
      }
      ++changes;
    } else if (action < 70) {
      server_.events().endOpenConnections(Ending::drops);
      ++drops;
    } else if (action < 80) {
      server_.events().endOpenConnections(Ending::closes);
      ++closes;
    } else if (action < 85) {
      server_.script("GET", "sync/events",
                     {chance(50) ? FakeResponse::error(503, "Busy")
                                 : FakeResponse::error(401, "Unauthorized")});
      ++refusals;
    } else if (action < 90) {
      // A stall: the next connection stays silent, and nothing changes for longer than the idle
      // time-out, so that only the keep-alives of a healthy connection would keep it up.
      server_.events().clearPlans();
      server_.events().planNextConnection(Plan{});
      server_.events().endOpenConnections(Ending::closes);
      std::this_thread::sleep_for(kIdle + std::chrono::milliseconds(random() % 300));
      ++stalls;
    }
    if (std::chrono::steady_clock::now() >= nextSample) {
      samples.push_back(testing::processStatus(workerPid_));
      nextSample += 250ms;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 45));
  }

  // Calm again: the engine catches up and says so.
  server_.events().clearPlans();
  for (int i = 0; i < 10; ++i) server_.events().planNextConnection(healthy);
  const std::int64_t cursor = feedCursor();
  EXPECT_TRUE(eventually([&] {
    return lastStatus() == "upToDate(" + std::to_string(cursor) + ")";
  })) << "last status "
      << lastStatus() << ", feed at " << cursor;
  EXPECT_EQ(database_->cursor(), cursor);
  EXPECT_EQ(treeDifference(), "");

  ASSERT_GE(samples.size(), 8u);
  const std::size_t quarter = samples.size() / 4;
  auto maxThreads = [&](std::size_t from, std::size_t to) {
    int most = 0;
    for (std::size_t i = from; i < to; ++i) most = std::max(most, samples[i].threads);
    return most;
  };
  auto meanResident = [&](std::size_t from, std::size_t to) {
    std::int64_t sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += samples[i].residentKiB;
    return sum / static_cast<std::int64_t>(to - from);
  };
  const int earlyThreads = maxThreads(0, samples.size() / 2);
  const int lateThreads = maxThreads(samples.size() / 2, samples.size());
  const std::int64_t earlyKiB = meanResident(quarter, 2 * quarter);
  const std::int64_t lateKiB = meanResident(3 * quarter, samples.size());
  std::cout << "[ soak ] " << soakLength().count() << " s: " << changes << " changes, " << drops
            << " drops, " << closes << " closes, " << refusals << " refusals, " << stalls
            << " stalls; threads (most) " << earlyThreads << " -> " << lateThreads << "; resident "
            << earlyKiB << " KiB -> " << lateKiB << " KiB\n";
  std::size_t timeouts = 0;
  for (const std::string& line : linesOf(workerReport())) {
    if (line.find("timedOut") != std::string::npos) ++timeouts;
  }
  std::cout << "[ soak ] idle time-outs: " << timeouts << "\n";
  EXPECT_GT(timeouts, 0u);
  EXPECT_LE(lateThreads, earlyThreads);
  // The worker's resident size also holds its sanitizer's bookkeeping, which ThreadSanitizer grows
  // with every thread the reconnections start: allowed for as for any work under a sanitizer.
  EXPECT_LT(lateKiB - earlyKiB, testing::PeakMemoryMeter::allowance(4 * 1024));

  stopWorker();
}

}  // namespace
}  // namespace varnel
