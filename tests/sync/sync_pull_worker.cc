// Pulls the change feed of a drive server into a database file with the sync engine, as a process
// of its own, so that a test can kill it at any moment.
//
//   sync_pull_worker <database file> <API base address> <access token> <page size> <fifo>
//
// Writes one byte into <fifo> after each stored page. Exits 0 after a complete pull, 1 when the
// pull fails (the error on standard error), 2 on a usage error.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/sync/sync_engine.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: sync_pull_worker <database> <base URL> <token> <page size> <fifo>\n");
    return 2;
  }
  std::optional<varnel::Url> base = varnel::Url::parse(argv[2]);
  int progress = ::open(argv[5], O_WRONLY | O_CLOEXEC);
  if (!base || progress < 0) return 2;
  try {
    auto clock = std::make_shared<varnel::SystemClock>();
    auto session = std::make_shared<varnel::CurlTransport>();
    auto api = std::make_shared<varnel::APIClient>(
        *base, std::make_shared<varnel::InMemoryTokenStore>(varnel::AuthTokens{argv[3], "refresh"}),
        session);
    varnel::SyncEngine engine(
        api, varnel::DriveDatabase::open(argv[1]), nullptr, session, std::atoll(argv[4]),
        [progress](varnel::DarwinNotification) {
          char byte = 'p';
          if (::write(progress, &byte, 1) != 1) std::perror("sync_pull_worker: progress");
        },
        varnel::SyncReconnectPolicy(std::chrono::seconds(1), std::chrono::seconds(30), 0),
        std::chrono::seconds(90), clock,
        varnel::Logger("app.quillbox.sync", "SyncEngine",
                       std::make_shared<varnel::StderrLogSink>()));
    engine.pull();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sync_pull_worker: %s\n", error.what());
    return 1;
  }
}
