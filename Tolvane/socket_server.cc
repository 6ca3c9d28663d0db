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
#include <string>
#include <system_error>
#include <variant>

#include "Varnel/environment/tolvane_wire.h"

namespace tolvane {
namespace {

using varnel::FileDescriptor;
namespace TolvaneWire = varnel::TolvaneWire;

// Replies that wait for a connection's peer to read them.
constexpr std::size_t kMaxPendingOutput = 64 * 1024;
// How much one connection may be read in one round before the others get their turn.
constexpr std::size_t kReadBudget = 1024 * 1024;

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What a connection shares with the reply callbacks of its requests.
struct Outbox {
  std::mutex mutex;
  std::string bytes;   // guarded by mutex: replies not yet written
  int unanswered = 0;  // guarded by mutex: requests handed over and not yet answered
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
  FileDescriptor socket;
  std::unique_ptr<varnel::TolvaneProtocol> session;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::string inbox;        // bytes read that do not yet end a line
  bool inputEnded = false;  // the peer will send nothing more
  bool broken = false;      // to be closed now, whatever waits

  std::size_t pendingOutput() const {
    std::lock_guard lock(outbox->mutex);
    return outbox->bytes.size();
  }

  bool wantsInput() const { return !inputEnded && !broken && pendingOutput() < kMaxPendingOutput; }

  bool finished() const {
    if (broken) return true;
    std::lock_guard lock(outbox->mutex);
    return inputEnded && outbox->unanswered == 0 && outbox->bytes.empty();
  }

  void queueReply(const TolvaneWire::Reply& reply) const {
    std::lock_guard lock(outbox->mutex);
    outbox->bytes += TolvaneWire::encodeReply(reply) + "\n";
  }

  // Writes what the socket takes without blocking.
  void flush() {
    std::lock_guard lock(outbox->mutex);
    while (!outbox->bytes.empty() && !broken) {
      ssize_t sent = send(socket.get(), outbox->bytes.data(), outbox->bytes.size(),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        outbox->bytes.erase(0, static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        broken = true;  // the peer is gone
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
    fds.assign({{waker_->fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
    for (const auto& connection : connections_) {
      short events = 0;
      if (connection->wantsInput()) events |= POLLIN;
      if (connection->pendingOutput() > 0) events |= POLLOUT;
      // A descriptor with nothing to wait for is left out, so a hung-up peer cannot spin the loop.
      fds.push_back({events != 0 ? connection->socket.get() : -1, events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR

    if (fds[0].revents != 0) waker_->drain();
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readFrom(*connections_[i]);
    }
    if (fds[1].revents != 0) acceptConnections();
    for (const auto& connection : connections_) connection->flush();
    std::erase_if(connections_, [](const auto& connection) { return connection->finished(); });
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
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    connection->session = service_.connect(*peer);
    connections_.push_back(std::move(connection));
  }
}

void SocketServer::readFrom(Connection& connection) {
  if (!connection.wantsInput()) return;
  // Every request read below is handed over before an idle check may end the process.
  std::unique_lock<std::mutex> exit_held_off = service_.holdOffExit();
  char buffer[65536];
  std::size_t budget = kReadBudget;
  while (budget > 0 && !connection.broken) {
    ssize_t count = read(connection.socket.get(), buffer, std::min(sizeof buffer, budget));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (count <= 0) {
      connection.inputEnded = true;  // an unfinished last line is no request
      return;
    }
    budget -= static_cast<std::size_t>(count);
    connection.inbox.append(buffer, static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t end; (end = connection.inbox.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (end - start > TolvaneWire::maxLineLength) break;
      handleLine(connection, std::string_view(connection.inbox).substr(start, end - start));
    }
    connection.inbox.erase(0, start);
    if (connection.inbox.size() > TolvaneWire::maxLineLength) connection.broken = true;
  }
}

void SocketServer::handleLine(Connection& connection, std::string_view line) {
  std::variant<TolvaneWire::Request, TolvaneWire::InvalidRequest> decoded =
      TolvaneWire::decodeRequest(line);
  if (const auto* invalid = std::get_if<TolvaneWire::InvalidRequest>(&decoded)) {
    connection.queueReply({invalid->id, std::string(TolvaneWire::invalidRequestMessage)});
    return;
  }
  const auto& request = std::get<TolvaneWire::Request>(decoded);
  {
    std::lock_guard lock(connection.outbox->mutex);
    ++connection.outbox->unanswered;
  }
  varnel::TolvaneProtocol::Reply reply = [outbox = connection.outbox, waker = waker_,
                                          id = request.id](std::optional<std::string> error) {
    {
      std::lock_guard lock(outbox->mutex);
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
