// Tolvane/listening_socket.h
//
// The helper's listening Unix stream socket: the one systemd hands over on socket activation, or
// one the helper binds itself at a path.

#ifndef TOLVANE_LISTENING_SOCKET_H_
#define TOLVANE_LISTENING_SOCKET_H_

#include <optional>
#include <stdexcept>
#include <string>

#include "Varnel/platform/base/file_descriptor.h"

namespace tolvane {

// The socket cannot be had; what() says why.
class ListeningSocketError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The socket systemd passed to this process (LISTEN_FDS and LISTEN_PID), or nothing when it passed
// none. Clears those variables from the environment, so that tools the helper runs do not see
// them. Throws ListeningSocketError when several sockets were passed or the one passed is not a
// listening Unix stream socket. Call once, before other threads start.
std::optional<varnel::FileDescriptor> takeSystemdSocket();

// Binds and listens on `path`. With `createFolder`, creates the parent folder (mode 0755) when it
// is missing; without, a missing parent folder is an error that names it. Replaces a socket file
// that nobody listens on any more. The socket file gets mode 0666: every
// local user may connect, and the helper judges each request by its caller's credentials.
// Throws ListeningSocketError when another process listens at `path`, when something other than a
// socket is there, or when a system call fails.
varnel::FileDescriptor listenOn(const std::string& path, bool createFolder);

}  // namespace tolvane

#endif  // TOLVANE_LISTENING_SOCKET_H_
