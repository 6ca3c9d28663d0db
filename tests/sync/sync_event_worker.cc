// Runs the sync engine's event loop against a drive server as a process of its own, as a host
// process does: every stored page is announced with the database-changed notification.
//
//   sync_event_worker <database> <API base address> <access token> <refresh token>
//                     <idle time-out ms> <base delay ms> <max delay ms> <report file>
//
// Writes "pid <pid>" and then one line per status ("status upToDate(42)") and per log line of the
// engine ("log <message>") into <report file>.
// On SIGTERM or SIGINT it stops the engine, writes "stopped <microseconds stop took>" and the
// status after it, and exits 0; 1 on a set-up error, 2 on a usage error.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "Varnel/api/api_client.h"
#include "Varnel/api/token_store.h"
#include "Varnel/platform/http/curl_transport.h"
#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/store/darwin_notifier.h"
#include "Varnel/store/drive_database.h"
#include "Varnel/sync/sync_engine.h"

namespace {

void report(int fd, const std::string& line) {
  std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("sync_event_worker: report");
  }
}

// The engine's log lines go into the report too ("log <message>"), so that a test can count what
// failed.
class ReportLogSink final : public varnel::LogSink {
 public:
  explicit ReportLogSink(int fd) : fd_(fd) {}
  void write(const varnel::LogRecord& record) noexcept override {
    try {
      report(fd_, "log " + std::string(record.message));
    } catch (...) {
      // Logging never fails its caller.
    }
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: sync_event_worker <database> <base URL> <access token> <refresh token> "
                 "<idle ms> <base delay ms> <max delay ms> <report file>\n");
    return 2;
  }
  std::optional<varnel::Url> base = varnel::Url::parse(argv[2]);
  int out = ::open(argv[8], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (!base || out < 0) return 2;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  report(out, "pid " + std::to_string(::getpid()));
  try {
    using std::chrono::milliseconds;
    auto clock = std::make_shared<varnel::SystemClock>();
    auto session = std::make_shared<varnel::CurlTransport>();
    auto tokens =
        std::make_shared<varnel::InMemoryTokenStore>(varnel::AuthTokens{argv[3], argv[4]});
    auto api = std::make_shared<varnel::APIClient>(*base, tokens, session);
    auto engine = std::make_unique<varnel::SyncEngine>(
        api, varnel::DriveDatabase::open(argv[1]), nullptr, session, 1000,
        [](varnel::DarwinNotification notification) { varnel::DarwinNotifier::post(notification); },
        varnel::SyncReconnectPolicy(milliseconds(std::atoi(argv[6])),
                                    milliseconds(std::atoi(argv[7])), 0.2),
        milliseconds(std::atoi(argv[5])), clock,
        varnel::Logger("app.quillbox.sync", "SyncEngine", std::make_shared<ReportLogSink>(out)));
    varnel::ChannelReceiver<varnel::SyncStatus> statuses = engine->statusUpdates();
    std::jthread reporter([&statuses, out](std::stop_token stop) {
      try {
        while (std::optional<varnel::SyncStatus> status = statuses.next(stop)) {
          report(out, "status " + status->description());
        }
      } catch (const varnel::CancellationError&) {
        // Stopped: the process ends.
      }
    });
    engine->start();
    int received = 0;
    sigwait(&signals, &received);
    const auto began = std::chrono::steady_clock::now();
    engine->stop();
    const auto took = std::chrono::steady_clock::now() - began;
    reporter.request_stop();
    reporter.join();
    report(out,
           "stopped " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    report(out, "final " + engine->status().description());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sync_event_worker: %s\n", error.what());
    return 1;
  }
}
