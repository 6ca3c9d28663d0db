// tests/support/fake_drive_server/fake_event_stream.h
//
// The server-sent-event stream "sync/events" of the fake drive server. Every GET that reaches the
// route is one connection (the route is authenticated, so a request without a valid token is
// answered 401; a test answers connections with 401, 503 or anything else through
// FakeDriveServer::script, as for any route). A connection that the route takes is answered 200
// "text/event-stream", chunked, and held open. What it sends is scripted per connection: the plan
// queued for it (pieces sent at once, a keep-alive comment after every quiet spell, how it ends,
// or a reset before any answer), then whatever the test pushes while it is open, each piece as one
// chunk, in any byte split. Silence needs no script: an open connection sends nothing unless told.
//
// A connection whose client has gone is noticed within about 50 ms and ends. Thread-safe.

#ifndef TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_EVENT_STREAM_H_
#define TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_EVENT_STREAM_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/base/mutex.h"
#include "tests/support/fake_drive_server/chunked_body.h"
#include "tests/support/patience.h"

namespace varnel::testing {

class FakeEventStream final {
 public:
  // How a connection ends once its planned pieces are sent.
  enum class Ending {
    staysOpen,  // until the test ends it, the client leaves or the server stops
    closes,     // the body ends cleanly
    drops,      // the connection closes without ending the body
  };

  // What one connection does. The default plan holds the connection open and sends nothing.
  struct ConnectionPlan {
    // Shuts the connection before any answer: the client sees it lost, without a status.
    bool resetsBeforeHead = false;
    std::vector<std::string> pieces;  // sent at once, each as one chunk
    // A comment line (":\n") after every quiet spell this long; none: no keep-alive.
    std::optional<std::chrono::milliseconds> keepAliveEvery;
    Ending ending = Ending::staysOpen;

    // A connection reset before any answer.
    static ConnectionPlan resetBeforeHead() {
      ConnectionPlan plan;
      plan.resetsBeforeHead = true;
      return plan;
    }
    // A connection held open that sends a keep-alive comment after every quiet spell of `every`.
    static ConnectionPlan keptAlive(std::chrono::milliseconds every) {
      ConnectionPlan plan;
      plan.keepAliveEvery = every;
      return plan;
    }
  };

  FakeEventStream() = default;
  FakeEventStream(const FakeEventStream&) = delete;
  FakeEventStream& operator=(const FakeEventStream&) = delete;

  // Queues `plan` for the next connection that the route takes; connections take the queued
  // plans in order, and the default plan when none is left.
  void planNextConnection(ConnectionPlan plan);
  // Drops the plans no connection has taken yet.
  void clearPlans();

  // Sends `piece` (not empty) as one chunk on every open connection, after what they still have to
  // send. Returns how many connections it went to.
  std::size_t push(std::string piece);
  // Pushes one event: "event: <event>" (left out when empty), a "data: " line per line of `data`,
  // and the empty line that dispatches it.
  std::size_t pushEvent(std::string_view event, std::string_view data);

  // Ends every open connection once it has sent what it still has: cleanly (`closes`) or by
  // closing it without ending the body (`drops`).
  void endOpenConnections(Ending how);

  // Connections the route has taken so far (also those reset before an answer).
  std::size_t connectionCount() const;
  // Connections answered and not yet over.
  std::size_t openCount() const;
  // Waits until `connectionCount()` reaches `count`, or `timeout` of real time passed.
  bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout = kPatience) const;
  // Waits until `openCount()` reaches `count`, or `timeout` of real time passed.
  bool waitForOpen(std::size_t count = 1, std::chrono::milliseconds timeout = kPatience) const;

  // For the route: takes a connection whose client is at `clientPort` on this machine and the
  // server at `serverPort`. Returns the body to send, or null when the plan reset the connection.
  std::shared_ptr<ChunkedBody> take(int serverPort, int clientPort);

  // Ends every connection and lets no new one wait; called when the server stops.
  void stop();

 private:
  struct Connection {
    int socket = -1;  // the server's end, borrowed from the server; -1 when not found
    std::deque<std::string> pieces;
    std::optional<Ending> end;
    std::optional<std::chrono::milliseconds> keepAliveEvery;
    std::chrono::steady_clock::time_point lastSent;
  };
  class Body;

  ChunkedBody::Step next(Connection& connection, std::string& piece);
  void finished(Connection& connection);

  mutable Mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::deque<ConnectionPlan> plans_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Connection>> connections_ GUARDED_BY(mutex_);  // the open ones
  std::size_t taken_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_EVENT_STREAM_H_
