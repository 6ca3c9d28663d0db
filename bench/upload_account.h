// bench/upload_account.h
//
// One fresh account of the upload benchmarks on a drive server: its database and staging folder
// in a temporary folder, a key ring that encrypts writes, and its uploader (four parts in flight,
// no cache seeding, notifications dropped).

#ifndef BENCH_UPLOAD_ACCOUNT_H_
#define BENCH_UPLOAD_ACCOUNT_H_

#include <functional>
#include <memory>
#include <optional>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/keys/in_memory_key_store.h"
#include "Varnel/keys/key_ring.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/store/app_group.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/upload/uploader.h"
#include "tests/support/temp_dir.h"

namespace varnel::bench {

inline SymmetricKey benchMasterKey() { return SymmetricKey(Bytes(32, 0x5A)); }

struct UploadAccount {
  // The account on the server at `baseURL`, whose API client keeps its tokens in `tokens`.
  UploadAccount(const Url& baseURL, std::shared_ptr<TokenStore> tokens)
      : group("bench.group", temp / "group"),
        database(DriveDatabase::open(group, clock)),
        api(std::make_shared<APIClient>(baseURL, std::move(tokens), transport, std::nullopt,
                                        std::function<void()>{}, clock)),
        keyRing(std::make_shared<KeyRing>(keys, *clock)) {
    group.ensureDirectories();
    uploader = std::make_unique<Uploader>(
        api, database, keyRing, group.stagingDirectory(), transport, Uploader::Settings{}, 4,
        Uploader::CacheSeeder{}, [](DarwinNotification) {}, group.containerURL() / "uploader.lock",
        clock, Logger("bench", "uploader", std::make_shared<StderrLogSink>()));
  }

  testing::TempDir temp;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<HTTPTransport> transport = std::make_shared<CurlTransport>();
  AppGroup group;
  std::shared_ptr<DriveDatabase> database;
  std::shared_ptr<APIClient> api;
  InMemoryKeyStore keys{std::nullopt,
                        StoredAccountKeys{"5f0c1a2b3c4d5e6f70818293", "65a1b2c3d4e5f60718293a4b",
                                          toSecret(benchMasterKey().bytes()), true}};
  std::shared_ptr<KeyRing> keyRing;
  std::unique_ptr<Uploader> uploader;
};

}  // namespace varnel::bench

#endif  // BENCH_UPLOAD_ACCOUNT_H_
