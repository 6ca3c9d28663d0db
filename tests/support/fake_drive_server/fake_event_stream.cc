/*
 * Scripts server-sent-event connections: each is a queue of pieces with an optional end, filled
 * from a plan when the route takes it and by tests afterwards. The HTTP side pulls from it through
 * a `Body`, whose `next` blocks until there is a piece to send or a reason to stop, and whose
 * `finished` takes the connection off the open list. One mutex guards plans, connections and
 * counts, and one condition variable wakes both blocked bodies and waiting tests, so a change
 * either may be waiting for is followed by a notify.
 */
#include "tests/support/fake_drive_server/fake_event_stream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "Varnel/platform/base/mutex.h"

namespace varnel::testing {
namespace {

using namespace std::chrono_literals;

// How often a quiet connection looks whether its client is still there.
constexpr auto kLivenessInterval = 50ms;

int portOf(const sockaddr_in& address) { return ntohs(address.sin_port); }

// The server's socket of the loopback connection between `serverPort` and `clientPort`, found
// among this process's descriptors (the HTTP library does not hand it to routes); -1 when none.
int findConnectionSocket(int serverPort, int clientPort) {
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return -1;
  int found = -1;
  while (dirent* entry = readdir(directory)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." fail the number test, and the descriptor `opendir` itself holds is passed over.
    if (*end != '\0' || fd == dirfd(directory)) continue;
    struct stat status {};
    if (fstat(static_cast<int>(fd), &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    // A listening socket has no peer, so `getpeername` fails and it is skipped. A longer address
    // of another family is cut to fit, but its family field still rules it out.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET) {
      continue;
    }
    // When the client runs in this process too, both ends are among the descriptors. With server
    // port 8080 and client port 50000, the client's end has local 50000 and peer 8080, so only the
    // server's end matches.
    if (portOf(local) == serverPort && portOf(peer) == clientPort) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(directory);
  return found;
}

// Whether the client closed its end: a peek that finds the end of the stream (or a reset).
bool clientLeft(int socket) {
  // Without a socket the client's departure can't be detected here, so the connection counts as
  // still there.
  if (socket < 0) return false;
  char byte = 0;
  // Peeking leaves any bytes for the HTTP library to read, and not waiting matters because `next`
  // calls this with the mutex held.
  ssize_t received = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

class FakeEventStream::Body final : public ChunkedBody {
 public:
  Body(FakeEventStream& stream, std::shared_ptr<Connection> connection)
      : stream_(stream), connection_(std::move(connection)) {}
  Step next(std::string& piece) override { return stream_.next(*connection_, piece); }
  void finished() override { stream_.finished(*connection_); }

 private:
  FakeEventStream& stream_;
  // Shared with the open list, so the connection outlives its removal in `finished`.
  std::shared_ptr<Connection> connection_;
};

void FakeEventStream::planNextConnection(ConnectionPlan plan) {
  MutexLock lock(mutex_);
  plans_.push_back(std::move(plan));
}

void FakeEventStream::clearPlans() {
  MutexLock lock(mutex_);
  plans_.clear();
}

std::size_t FakeEventStream::push(std::string piece) {
  std::size_t reached = 0;
  {
    MutexLock lock(mutex_);
    // In chunked coding a zero-length chunk marks the end of the body, so an empty piece is never
    // queued.
    if (piece.empty()) return 0;
    for (const std::shared_ptr<Connection>& connection : connections_) {
      // A connection whose end is already set takes nothing more and isn't counted, even while it
      // still has pieces to send.
      if (connection->end) continue;
      connection->pieces.push_back(piece);
      ++reached;
    }
  }
  changed_.notify_all();
  return reached;
}

std::size_t FakeEventStream::pushEvent(std::string_view event, std::string_view data) {
  std::string text;
  if (!event.empty()) text += "event: " + std::string(event) + "\n";
  // "a\nb" becomes "data: a\ndata: b\n". Empty data still gives one empty data line, and a
  // trailing newline gives an extra one.
  while (true) {
    std::size_t end = data.find('\n');
    text += "data: " + std::string(data.substr(0, end)) + "\n";
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return push(text + "\n");
}

void FakeEventStream::endOpenConnections(Ending how) {
  {
    MutexLock lock(mutex_);
    for (const std::shared_ptr<Connection>& connection : connections_) {
      // The first ending set wins, so a planned one is kept.
      if (!connection->end) connection->end = how;
    }
  }
  changed_.notify_all();
}

std::size_t FakeEventStream::connectionCount() const {
  MutexLock lock(mutex_);
  return taken_;
}

std::size_t FakeEventStream::openCount() const {
  MutexLock lock(mutex_);
  return connections_.size();
}

bool FakeEventStream::waitForConnections(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
  MutexLock lock(mutex_);
  // `taken_` never falls, so a connection that came and went before this call still counts;
  // `waitForOpen` sees only those open when it looks.
  return changed_.wait_for(lock, timeout, [&]() REQUIRES(mutex_) { return taken_ >= count; });
}

bool FakeEventStream::waitForOpen(std::size_t count, std::chrono::milliseconds timeout) const {
  MutexLock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&]() REQUIRES(mutex_) { return connections_.size() >= count; });
}

std::shared_ptr<ChunkedBody> FakeEventStream::take(int serverPort, int clientPort) {
  // Scanned before locking, so the descriptor walk doesn't hold up pushes or other connections.
  int socket = findConnectionSocket(serverPort, clientPort);
  std::shared_ptr<Connection> connection;
  {
    MutexLock lock(mutex_);
    ++taken_;
    ConnectionPlan plan;
    if (!plans_.empty()) {
      plan = std::move(plans_.front());
      plans_.pop_front();
    }
    if (plan.resetsBeforeHead && socket >= 0) {
      // The server's answer then fails to go out, and the library closes the socket itself.
      shutdown(socket, SHUT_RDWR);
      changed_.notify_all();
      return nullptr;
    }
    connection = std::make_shared<Connection>();
    connection->socket = socket;
    connection->pieces.assign(std::make_move_iterator(plan.pieces.begin()),
                              std::make_move_iterator(plan.pieces.end()));
    std::erase(connection->pieces, std::string());
    // `staysOpen` is stored as no end at all, which is what `next` and `push` test for.
    if (plan.ending != Ending::staysOpen) connection->end = plan.ending;
    if (stopping_) connection->end = Ending::drops;
    connection->keepAliveEvery = plan.keepAliveEvery;
    connection->lastSent = std::chrono::steady_clock::now();
    // Listed under the same lock that raised `taken_`, so a test woken by `waitForConnections` can
    // push at once and reach this connection.
    connections_.push_back(connection);
  }
  changed_.notify_all();
  return std::make_shared<Body>(*this, std::move(connection));
}

ChunkedBody::Step FakeEventStream::next(Connection& connection, std::string& piece) {
  MutexLock lock(mutex_);
  while (true) {
    // The order of the checks is the rule: stopping discards queued pieces, whereas an ending
    // waits until they are sent, and a keep-alive is due only when neither applies.
    if (stopping_) return ChunkedBody::Step::drop;
    auto now = std::chrono::steady_clock::now();
    if (!connection.pieces.empty()) {
      piece = std::move(connection.pieces.front());
      connection.pieces.pop_front();
      connection.lastSent = now;
      return ChunkedBody::Step::piece;
    }
    if (connection.end) {
      return *connection.end == Ending::closes ? ChunkedBody::Step::end : ChunkedBody::Step::drop;
    }
    if (connection.keepAliveEvery && now - connection.lastSent >= *connection.keepAliveEvery) {
      piece = ":\n";
      connection.lastSent = now;
      return ChunkedBody::Step::piece;
    }
    if (clientLeft(connection.socket)) return ChunkedBody::Step::drop;
    // Sleeps to the nearer of the liveness check and the keep-alive. With a keep-alive of 120 ms
    // and the last piece at 0, it wakes at about 50, 100 and 120 ms.
    auto wake = now + kLivenessInterval;
    if (connection.keepAliveEvery)
      wake = std::min(wake, connection.lastSent + *connection.keepAliveEvery);
    // Releases the mutex while asleep; an early or spurious wake only runs the checks again.
    changed_.wait_until(lock, wake);
  }
}

void FakeEventStream::finished(Connection& connection) {
  {
    MutexLock lock(mutex_);
    // Matched by address, since `Body` passes a reference; a second call finds nothing to erase.
    std::erase_if(connections_, [&](const auto& open) { return open.get() == &connection; });
  }
  changed_.notify_all();
}

void FakeEventStream::stop() {
  {
    MutexLock lock(mutex_);
    // Not cleared again, so connections taken later are dropped as well.
    stopping_ = true;
  }
  changed_.notify_all();
}

}  // namespace varnel::testing
