/*
 * Finds a free loopback port by binding a socket to it, then closes the socket and returns the
 * address as a URL.
 */
#include "tests/support/closed_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace varnel::testing {

Url closedLoopbackURL() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks bind to choose a free one; getsockname then fills in the choice, in
  // network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) close(fd);  // bound but never listening, and now closed: nothing accepts here
  if (!bound) throw std::runtime_error("cannot bind a loopback port");
  return *Url::parse("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
}

}  // namespace varnel::testing
