#include "Tolvane/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "Varnel/environment/tolvane_wire.h"
#include "Varnel/platform/base/mutex.h"

namespace tolvane {
namespace {

using varnel::FileDescriptor;
namespace TolvaneWire = varnel::TolvaneWire;

// How much is read from one connection at a time; its lines are taken before it is read again.
constexpr std::size_t kReadChunk = 64 * 1024;

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What a connection shares with the reply callbacks of its requests.
struct Outbox {
  varnel::Mutex mutex;
  std::string bytes GUARDED_BY(mutex);   // replies not yet written
  int unanswered GUARDED_BY(mutex) = 0;  // requests handed over and not yet answered
};

}  // namespace

// Wakes the server's thread from its poll: an eventfd.
class SocketServer::Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  int fd() const { return fd_.get(); }
  void wake() const {
    const std::uint64_t one = 1;
    (void)!write(fd_.get(), &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count;
    (void)!read(fd_.get(), &count, sizeof count);
  }

 private:
  FileDescriptor fd_;
};

struct SocketServer::Connection {
  FileDescriptor socket;  // invalid once closed
  uid_t uid = 0;
  std::unique_ptr<varnel::TolvaneProtocol> session;  // reset once closed
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::string inbox;        // bytes read and not yet taken as lines
  bool inputEnded = false;  // the peer will send nothing more

  bool open() const { return socket.valid(); }
  bool holdsLine() const { return inbox.find('\n') != std::string::npos; }

  std::size_t pendingOutput() const {
    varnel::MutexLock lock(outbox->mutex);
    return outbox->bytes.size();
  }
  int unanswered() const {
    varnel::MutexLock lock(outbox->mutex);
    return outbox->unanswered;
  }

  // Read only when all it sent is taken and its peer keeps up with the replies.
  bool wantsInput() const {
    return open() && !inputEnded && !holdsLine() && pendingOutput() < maxPendingOutput;
  }

  // Closed with nothing running, or open with nothing more to come, to take or to send.
  bool finished() const {
    varnel::MutexLock lock(outbox->mutex);
    if (!open()) return outbox->unanswered == 0;
    return inputEnded && outbox->unanswered == 0 && outbox->bytes.empty() &&
           inbox.find('\n') == std::string::npos;
  }

  // Closes the socket and drops what waits; the session's request that has not started is
  // dropped with it. Stays listed (and counted against its user) until a running request ends.
  void close() {
    socket.reset();
    session.reset();
    inbox.clear();
    varnel::MutexLock lock(outbox->mutex);
    outbox->bytes.clear();
  }

  void queueReply(const TolvaneWire::Reply& reply) const {
    varnel::MutexLock lock(outbox->mutex);
    outbox->bytes += TolvaneWire::encodeReply(reply) + "\n";
  }

  // Writes what the socket takes without blocking; closes the connection when the peer is gone.
  void flush() {
    if (!open()) return;
    varnel::MutexLock lock(outbox->mutex);
    while (!outbox->bytes.empty()) {
      ssize_t sent = send(socket.get(), outbox->bytes.data(), outbox->bytes.size(),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        outbox->bytes.erase(0, static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        lock.unlock();
        close();
        return;
      }
    }
  }
};

SocketServer::SocketServer(FileDescriptor listener, TolvaneService& service, varnel::Logger logger)
    : listener_(std::move(listener)),
      service_(service),
      logger_(std::move(logger)),
      waker_(std::make_shared<Waker>()) {
  setNonBlocking(listener_.get());
  thread_ = std::jthread([this](std::stop_token stop) { serve(std::move(stop)); });
}

SocketServer::~SocketServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SocketServer::serve(std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [this] { waker_->wake(); });
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    {
      // Every request handed over below is counted before an idle check may end the process.
      varnel::MutexLock exit_held_off(service_.exitGate());
      std::map<uid_t, int> in_flight = requestsInFlightPerUser();
      for (const auto& connection : connections_) takeLines(*connection, in_flight);
    }
    for (const auto& connection : connections_) connection->flush();
    std::erase_if(connections_, [](const auto& connection) { return connection->finished(); });

    fds.assign({{waker_->fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
    for (const auto& connection : connections_) {
      short events = 0;
      if (connection->wantsInput()) events |= POLLIN;
      if (connection->pendingOutput() > 0) events |= POLLOUT;
      // Open sockets are always polled, so that a peer that hangs up is noticed at once (POLLHUP
      // comes unasked) and the connection closed.
      fds.push_back({connection->open() ? connection->socket.get() : -1, events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR

    if (fds[0].revents != 0) waker_->drain();
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      short revents = fds[i + 2].revents;
      if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        if (connections_[i]->unanswered() > 0) {
          logger_.debug("uid " + std::to_string(connections_[i]->uid) +
                        " closed a connection with a request unanswered");
        }
        connections_[i]->close();
      } else if ((revents & POLLIN) != 0) {
        readFrom(*connections_[i]);
      }
    }
    if (fds[1].revents != 0) acceptConnections();
  }
}

void SocketServer::acceptConnections() {
  while (true) {
    FileDescriptor socket(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      logger_.error(std::string("accept failed: ") + std::strerror(errno));
      // Out of descriptors or memory: give the system a moment rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    std::optional<PeerCredentials> peer = readPeerCredentials(socket.get());
    if (!peer) continue;
    auto open_connections =
        std::count_if(connections_.begin(), connections_.end(),
                      [&](const auto& connection) { return connection->uid == peer->uid; });
    if (open_connections >= maxConnectionsPerUser) {
      service_.logRefusal(peer->uid, "refusing a connection from uid " + std::to_string(peer->uid) +
                                         ": it has " + std::to_string(open_connections) +
                                         " already");
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    connection->uid = peer->uid;
    connection->session = service_.connect(*peer);
    connections_.push_back(std::move(connection));
  }
}

void SocketServer::readFrom(Connection& connection) {
  if (!connection.wantsInput()) return;
  char buffer[kReadChunk];
  while (true) {
    ssize_t count = read(connection.socket.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (count < 0) {
      connection.close();
    } else if (count == 0) {
      connection.inputEnded = true;  // an unfinished last line is no request
    } else {
      connection.inbox.append(buffer, static_cast<std::size_t>(count));
    }
    return;
  }
}

std::map<uid_t, int> SocketServer::requestsInFlightPerUser() const {
  std::map<uid_t, int> in_flight;
  for (const auto& connection : connections_)
    in_flight[connection->uid] += connection->unanswered();
  return in_flight;
}

void SocketServer::takeLines(Connection& connection, std::map<uid_t, int>& inFlight) {
  std::size_t start = 0;
  while (connection.open() && connection.pendingOutput() < maxPendingOutput &&
         connection.unanswered() == 0 && inFlight[connection.uid] < maxRequestsInFlightPerUser) {
    std::size_t end = connection.inbox.find('\n', start);
    if (end == std::string::npos) break;
    if (end - start > TolvaneWire::kMaxLineLength) {
      connection.close();
      return;
    }
    handleLine(connection, std::string_view(connection.inbox).substr(start, end - start));
    start = end + 1;
    inFlight[connection.uid] += connection.unanswered();
  }
  if (!connection.open()) return;
  connection.inbox.erase(0, start);
  bool holds_line = connection.holdsLine();
  if (!holds_line && connection.inbox.size() > TolvaneWire::kMaxLineLength) connection.close();
  if (!holds_line && connection.inputEnded) connection.inbox.clear();
}

void SocketServer::handleLine(Connection& connection, std::string_view line) {
  std::variant<TolvaneWire::Request, TolvaneWire::InvalidRequest> decoded =
      TolvaneWire::decodeRequest(line);
  if (const auto* invalid = std::get_if<TolvaneWire::InvalidRequest>(&decoded)) {
    connection.queueReply({invalid->id, std::string(TolvaneWire::kInvalidRequestMessage)});
    return;
  }
  const auto& request = std::get<TolvaneWire::Request>(decoded);
  {
    varnel::MutexLock lock(connection.outbox->mutex);
    ++connection.outbox->unanswered;
  }
  varnel::TolvaneProtocol::Reply reply = [outbox = connection.outbox, waker = waker_,
                                          id = request.id](std::optional<std::string> error) {
    {
      varnel::MutexLock lock(outbox->mutex);
      outbox->bytes += TolvaneWire::encodeReply({id, std::move(error)}) + "\n";
      --outbox->unanswered;
    }
    waker->wake();
  };
  if (const auto* mount = std::get_if<TolvaneWire::MountCall>(&request.call)) {
    connection.session->mount(mount->uid, mount->gid, std::move(reply));
  } else {
    connection.session->unmount(std::move(reply));
  }
}

}  // namespace tolvane
