// One process of the uploader's two-process tests: an uploader on a shared container that, once
// released (its standard input reaches its end), waits for the account's run claim while sweeping
// as an idle process would, then prepares new sessions for one row again and again, sweeping
// after each, and checks every time that the snapshot its row names is still there with the
// staging file's bytes.
//
//   uploader_process CONTAINER SERVER_URL ROW_ID ROUNDS OUT_FOLDER
//
// Writes "<claimed> <released>" (continuous-clock nanoseconds) to OUT_FOLDER/<pid>. Exit status:
// 0 all checks passed, 2 bad arguments, 3 a snapshot went missing or changed, 4 an error.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/store/app_group.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/upload/uploader.h"

namespace {

using namespace varnel;

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::int64_t nanoseconds(Instant instant) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
}

void waitForRelease() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
}

// Whether the row's snapshot holds the staging file's bytes.
bool snapshotIntact(const Uploader& uploader, const DriveDatabase& database, std::int64_t id) {
  std::optional<UploadRecord> row = database.upload(id);
  if (!row || !row->snapshotName) return false;
  std::filesystem::path snapshot = uploader.stagingDirectory() / *row->snapshotName;
  return std::filesystem::exists(snapshot) &&
         contentOf(snapshot) == contentOf(uploader.stagingDirectory() / row->stagingName);
}

int run(const std::vector<std::string>& arguments) {
  AppGroup group("test.group", arguments[0]);
  std::optional<Url> server = Url::parse(arguments[1]);
  std::int64_t id = std::stoll(arguments[2]);
  int rounds = std::stoi(arguments[3]);
  std::filesystem::path out = std::filesystem::path(arguments[4]) / std::to_string(::getpid());
  if (!server) return 2;

  auto clock = std::make_shared<SystemClock>();
  auto transport = std::make_shared<CurlTransport>();
  auto api = std::make_shared<APIClient>(
      *server, std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}), transport,
      std::nullopt, std::function<void()>{}, clock);
  std::shared_ptr<DriveDatabase> database = DriveDatabase::open(group, clock);
  Uploader uploader(api, database, nullptr, group.stagingDirectory(), transport, {}, 1, {}, {},
                    group.containerURL() / "uploader.lock", clock,
                    Logger("test", "uploader", std::make_shared<StderrLogSink>()));
  waitForRelease();

  // Idle: sweeping as a loop that does not run, until the claim is free.
  std::optional<Uploader::RunClaim> claim;
  while (!(claim = uploader.tryClaimRun())) {
    uploader.sweepSnapshots();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Instant claimed = clock->monotonicNow();
  for (int round = 0; round < rounds; ++round) {
    UploadRecord row = *database->upload(id);
    uploader.updateRecord(id, [](UploadRecord& record) { record.dirty = true; });
    row.dirty = true;
    NodeRecord node = *database->node(row.nodeInode);
    uploader.prepareSession(row, node);
    if (!snapshotIntact(uploader, *database, id)) return 3;
    uploader.sweepSnapshots();
    if (!snapshotIntact(uploader, *database, id)) return 3;
  }
  Instant released = clock->monotonicNow();
  claim.reset();
  std::ofstream(out) << nanoseconds(claimed) << ' ' << nanoseconds(released) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() != 5) {
    std::cerr << "usage: uploader_process CONTAINER SERVER_URL ROW_ID ROUNDS OUT_FOLDER\n";
    return 2;
  }
  try {
    return run(arguments);
  } catch (const std::exception& error) {
    std::cerr << "uploader_process: " << error.what() << '\n';
    return 4;
  }
}
