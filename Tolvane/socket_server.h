// Tolvane/socket_server.h
//
// Serves the helper's sessions on its listening Unix socket, in the wire form of
// Varnel/environment/tolvane_wire.h: one thread polls the socket and every connection, reads
// request lines, hands each to the session of its connection (bound to the peer's credentials) and
// writes the replies back as they come.

#ifndef TOLVANE_SOCKET_SERVER_H_
#define TOLVANE_SOCKET_SERVER_H_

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
// usable; a line longer than TolvaneWire::maxLineLength closes its connection. A connection whose
// peer stops reading is not read either once 64 KiB of replies wait for it. A client that
// disconnects does not cancel requests it sent: they run to their end and their replies are
// dropped. Failures of one connection never touch the others.
class SocketServer final {
 public:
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
  void handleLine(Connection& connection, std::string_view line);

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
