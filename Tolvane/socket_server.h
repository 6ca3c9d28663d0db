// Tolvane/socket_server.h
//
// Serves the helper's sessions on its listening Unix socket, in the wire form of
// Varnel/environment/tolvane_wire.h: one thread polls the socket and every connection, reads
// request lines, hands each to the session of its connection (bound to the peer's credentials) and
// writes the replies back as they come.

#ifndef TOLVANE_SOCKET_SERVER_H_
#define TOLVANE_SOCKET_SERVER_H_

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "Tolvane/tolvane_service.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/logger.h"

namespace tolvane {

// Owns its thread and its connections; its public members are not to be called concurrently.
//
// A line that is not a request is answered "invalid request" at once and the connection stays
// usable; a line longer than TolvaneWire::kMaxLineLength closes its connection. Limits keep what
// one local user can cost the helper small, whatever it sends (see the constants):
// - a connection's next line is taken only once its previous request is answered, and only while
//   no other request of the same user is waiting or running, so requests of different users take
//   turns and one user's flood never queues ahead of another user's request;
// - a connection whose replies wait unread up to `maxPendingOutput` is not read at all until its
//   peer reads them (back-pressure), so a peer that never reads costs a bounded amount of memory;
// - a user has at most `maxConnectionsPerUser` connections; further ones are closed at once.
// A connection whose peer has closed is closed too, and its request that has not started yet is
// dropped (TolvaneService::Session); a request already running goes on to its end. Failures of one
// connection never touch the others.
class SocketServer final {
 public:
  // Replies that may wait for a peer before its connection is no longer read. One reply is at most
  // a few KiB (tool output is capped), so the bytes held stay below this plus one reply.
  static constexpr std::size_t maxPendingOutput = 64 * 1024;
  // Requests of one user handed to the service and not yet answered. The service carries them out
  // one at a time anyway; one per user means that another user waits for at most one request of
  // each other user, not for a whole queue of them.
  static constexpr int maxRequestsInFlightPerUser = 1;
  // Open connections of one user, counting closed ones whose request still runs. Well above what a
  // user's session needs (one per request), far below the helper's descriptor limit.
  static constexpr int maxConnectionsPerUser = 16;

  // Serves `service` on `listener`, a listening Unix stream socket, from a thread that starts at
  // once. `service` must outlive the server.
  SocketServer(varnel::FileDescriptor listener, TolvaneService& service, varnel::Logger logger);

  // Stops serving and closes the socket and every connection. Requests already handed over go on
  // in the service.
  ~SocketServer();

  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

 private:
  struct Connection;
  class Waker;

  void serve(std::stop_token stop);
  void acceptConnections();
  void readFrom(Connection& connection);
  // Hands the complete lines a connection holds to the service while its limits allow.
  void takeLines(Connection& connection, std::map<uid_t, int>& inFlight);
  void handleLine(Connection& connection, std::string_view line);
  std::map<uid_t, int> requestsInFlightPerUser() const;

  // Constant after construction.
  const varnel::FileDescriptor listener_;
  TolvaneService& service_;
  const varnel::Logger logger_;
  const std::shared_ptr<Waker> waker_;  // shared with reply callbacks that may outlive the server

  std::vector<std::unique_ptr<Connection>> connections_;  // used on the server's thread only

  std::jthread thread_;  // last: started after, and joined before, the members above
};

}  // namespace tolvane

#endif  // TOLVANE_SOCKET_SERVER_H_
