// Watches the database-changed notification in a process of its own and reads the database each
// time it comes, as the product's other processes do.
//
//   sync_event_watcher <database> <report file>
//
// Starts observing, then writes "ready" into <report file>; after that, each time the stored
// cursor has moved on when it reads the database after a notification, it writes
// "<cursor> <rows> <monotonic ns>": the cursor and the number of node rows of one read (a page's
// rows and its cursor are stored together), and the moment of that read on CLOCK_MONOTONIC.
// Exits 0 after 60 seconds without a notification or on SIGTERM; 1 on a set-up error.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/sqlite/transaction.h"
#include "Varnel/store/darwin_notifier.h"
#include "Varnel/store/drive_database.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sync_event_watcher <database> <report file>\n");
    return 1;
  }
  varnel::NotificationStream stream =
      varnel::DarwinNotifier::observe(varnel::DarwinNotification::dbChanged);
  int out = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (stream.ended() || out < 0) return 1;
  auto database = varnel::DriveDatabase::open(argv[1]);
  auto write = [out](const std::string& line) {
    std::string text = line + "\n";
    return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  if (!write("ready")) return 1;
  varnel::SystemClock clock;
  std::int64_t seen = -1;
  for (;;) {
    auto event = stream.wait(clock, clock.monotonicNow() + std::chrono::seconds(60));
    if (event != varnel::NotificationStream::Event::signal) return 0;
    auto [cursor, rows] = database->writer().read([](varnel::Transaction& transaction) {
      return transaction
          .fetchOne(
              "SELECT (SELECT cursor FROM sync_state WHERE id = 1) AS cursor, "
              "(SELECT count(*) FROM nodes) AS rows",
              {},
              [](const varnel::Row& row) {
                return std::pair(row.get<std::int64_t>("cursor"), row.get<std::int64_t>("rows"));
              })
          .value_or(std::pair<std::int64_t, std::int64_t>(0, 0));
    });
    const auto readAt = std::chrono::steady_clock::now().time_since_epoch();
    if (cursor == seen) continue;
    seen = cursor;
    if (!write(std::to_string(cursor) + " " + std::to_string(rows) + " " +
               std::to_string(std::chrono::nanoseconds(readAt).count()))) {
      return 1;
    }
  }
}
