// Speed of a first sync through the change feed.
//
// - Pull/e2e:N: a 100,000-node drive (5,000 folders, 95,000 files) pulled by the sync engine from
//   the fake drive server on 127.0.0.1 in pages of 1,000 into a new database file: HTTP, JSON,
//   the names (with e2e:1 every name is sealed and opened with the key ring) and one write
//   transaction per page with its cursor.
// - Store/e2e:N: the baseline, in the same run: the same rows, already decoded and with their
//   names opened, written through the same statements (SyncEngine::applyChanges) in 1,000-row
//   transactions into a new file; no HTTP, no JSON, no cryptography.
// - Resync: a full resync from cursor 0 (resyncIfNeeded) of a database that already holds the
//   whole encrypted drive: every row read again, its name opened again and merged in place.
// Prints the ratios Store time / Pull time (target >= 0.5 without end-to-end encryption).
//
//   cmake --preset release && cmake --build --preset release --target sync_engine_bench &&
//   build/release/bench/sync_engine_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/openssl/symmetric_key.h"
#include "Varnel/sync/sync_engine.h"
#include "bench/recording_reporter.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

constexpr int kFolders = 5'000;
constexpr int kFiles = 95'000;
constexpr std::int64_t kPageSize = 1000;

const SymmetricKey& masterKey() {
  static const SymmetricKey key(Bytes(32, 0x5a));
  return key;
}

// One drive, plain or with every name sealed, on its own server.
struct Drive {
  explicit Drive(bool encrypted) {
    AccountKeys keys(masterKey());
    server.withState([&](testing::FakeDriveState& state) {
      std::vector<std::string> folders;
      auto add = [&](DriveNodeType type, std::optional<std::string> parent, std::string name) {
        DriveNode node{};
        node.id = state.newId();
        node.parentId = std::move(parent);
        node.type = type;
        node.createdAt = state.now;
        if (type == DriveNodeType::file) {
          node.size = 123'456;
          node.mimeType = "application/pdf";
          node.versionId = state.newId();
          node.sha256 = std::string(64, 'c');
        }
        if (encrypted) {
          node.encrypted = true;
          node.encryptedName = base64URLEncode(keys.encryptName(name));
          node.enc = FileEncryption{1, std::string(86, 'w'), 1};
        } else {
          node.name = std::move(name);
        }
        return state.putNode(node).id;
      };
      for (int i = 0; i < kFolders; ++i) {
        std::optional<std::string> parent;
        if (i >= 100) parent = folders[static_cast<std::size_t>(i) % 100];
        folders.push_back(add(DriveNodeType::folder, parent, "Folder " + std::to_string(i)));
      }
      for (int i = 0; i < kFiles; ++i) {
        add(DriveNodeType::file, folders[static_cast<std::size_t>(i) % folders.size()],
            "Report " + std::to_string(i) + ".pdf");
      }
      // What the engine stores: the nodes with their names opened.
      for (const auto& change : state.changeFeed.changes()) {
        DriveNode node = change.node;
        if (node.encrypted) node.name = keys.decryptName(*base64URLDecode(*node.encryptedName));
        rows.push_back(std::move(node));
      }
      cursor = state.changeFeed.cursor();
    });
    keyStore.saveAccountKeys(StoredAccountKeys{"5f0c1a2b3c4d5e6f70818293",
                                               "65a1b2c3d4e5f60718293a4b",
                                               toSecret(masterKey().bytes()), encrypted});
  }

  // A new engine pulling into `database`.
  std::unique_ptr<SyncEngine> engine(std::shared_ptr<DriveDatabase> database) {
    auto session = std::make_shared<CurlTransport>();
    auto api = std::make_shared<APIClient>(
        server.baseURL(), std::make_shared<InMemoryTokenStore>(AuthTokens{"access-1", "refresh-1"}),
        session);
    return std::make_unique<SyncEngine>(
        api, std::move(database), keyRing, session, kPageSize, [](DarwinNotification) {},
        SyncReconnectPolicy(std::chrono::seconds(1), std::chrono::seconds(30), 0),
        std::chrono::seconds(90), clock,
        Logger("bench", "SyncEngine", std::make_shared<StderrLogSink>()));
  }

  testing::FakeDriveServer server;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  InMemoryKeyStore keyStore;
  std::shared_ptr<KeyRing> keyRing = std::make_shared<KeyRing>(keyStore, *clock);
  std::vector<DriveNode> rows;
  std::int64_t cursor = 0;
};

Drive& drive(bool encrypted) {
  static Drive plain(false);
  static Drive sealed(true);
  return encrypted ? sealed : plain;
}

testing::TempDir& scratch() {
  static testing::TempDir folder;
  return folder;
}

// A new database file and an engine pulling into it, made with the timing paused.
struct Fresh {
  Fresh(benchmark::State& state, Drive& source) {
    static int count = 0;
    state.PauseTiming();
    database = DriveDatabase::open(scratch() / ("drive-" + std::to_string(++count) + ".sqlite"));
    engine = source.engine(database);
    state.ResumeTiming();
  }
  std::shared_ptr<DriveDatabase> database;
  std::unique_ptr<SyncEngine> engine;
};

void Pull(benchmark::State& state) {
  Drive& source = drive(state.range(0) != 0);
  for (auto _ : state) {
    Fresh fresh(state, source);
    if (fresh.engine->pull() != source.cursor) state.SkipWithError("the pull fell short");
  }
  state.SetItemsProcessed(state.iterations() * source.cursor);
}

void Store(benchmark::State& state) {
  Drive& source = drive(state.range(0) != 0);
  for (auto _ : state) {
    Fresh fresh(state, source);
    for (std::size_t start = 0; start < source.rows.size(); start += kPageSize) {
      std::size_t end = std::min(source.rows.size(), start + kPageSize);
      std::vector<DriveNode> page(source.rows.begin() + static_cast<std::ptrdiff_t>(start),
                                  source.rows.begin() + static_cast<std::ptrdiff_t>(end));
      fresh.database->writer().write([&](Transaction& transaction) {
        fresh.engine->applyChanges(transaction, page, static_cast<std::int64_t>(end));
      });
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(source.rows.size()));
}

void Resync(benchmark::State& state) {
  Drive& source = drive(true);
  for (auto _ : state) {
    Fresh fresh(state, source);
    state.PauseTiming();
    fresh.engine->pull();
    state.ResumeTiming();
    fresh.engine->resyncIfNeeded();
  }
  state.SetItemsProcessed(state.iterations() * source.cursor);
}

// Each run once, in wall-clock time (the pulling thread waits for the server), in milliseconds.
void once(benchmark::internal::Benchmark* run) {
  run->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}
// Once with plain names and once with end-to-end encryption.
void bothModes(benchmark::internal::Benchmark* run) { once(run->ArgName("e2e")->Arg(0)->Arg(1)); }

BENCHMARK(Pull)->Apply(bothModes);
BENCHMARK(Store)->Apply(bothModes);
BENCHMARK(Resync)->Apply(once);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::drive(false);
  varnel::drive(true);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("Pull/e2e:0", "Store/e2e:0", 0.5);
  reporter.printRatio("Pull/e2e:1", "Store/e2e:1", 0.0);
  benchmark::Shutdown();
  return 0;
}
