// Tolvane/peer_credentials.h
//
// Who is at the other end of a Unix socket connection: the process id and effective user and group
// ids the kernel recorded when the peer connected (SO_PEERCRED). Linux has no code signing for the
// helper to check, so these credentials are what its requests are judged by.

#ifndef TOLVANE_PEER_CREDENTIALS_H_
#define TOLVANE_PEER_CREDENTIALS_H_

#include <sys/types.h>

#include <optional>

namespace tolvane {

// Plain value.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;

  friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

// The credentials of the peer of the connected Unix socket `fd`, or nothing when the kernel gives
// none (not a Unix socket). Safe from any thread.
std::optional<PeerCredentials> readPeerCredentials(int fd);

}  // namespace tolvane

#endif  // TOLVANE_PEER_CREDENTIALS_H_
