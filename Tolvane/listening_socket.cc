/*
 * Gets a listening socket in one of two ways. One adopts and checks the descriptor systemd passed,
 * giving nothing when there is none, so that the caller can bind for itself. The other checks the
 * path and its parent folder, binds, and then opens the file to all users and listens. Failures on
 * either way end in ListeningSocketError.
 */
#include "Tolvane/listening_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tolvane {
namespace {

using varnel::FileDescriptor;

[[noreturn]] void fail(const std::string& what, int error) {
  throw ListeningSocketError(what + ": " + std::strerror(error));
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux and the terminating null takes one, so a path of 107 bytes
  // fits and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    throw ListeningSocketError("socket path too long or empty: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

FileDescriptor newSocket() {
  FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) fail("socket", errno);
  return fd;
}

// Whether a process accepts connections on the socket file at `path`.
bool someoneListens(const sockaddr_un& address) {
  FileDescriptor probe = newSocket();
  return connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

void requireParentFolder(const std::string& path, bool create) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  if (!create) {
    struct stat status {};
    if (stat(parent.c_str(), &status) != 0 && errno == ENOENT) {
      throw ListeningSocketError("the folder " + parent.string() + " of the socket " + path +
                                 " does not exist");
    }
    return;  // bind names anything else that is wrong with it
  }
  // Makes the last folder only, so the folder above it must exist; EEXIST is the usual case after
  // an earlier run.
  if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + parent.string(), errno);
}

}  // namespace

std::optional<FileDescriptor> takeSystemdSocket() {
  int count = sd_listen_fds(/*unset_environment=*/1);
  if (count < 0) fail("sd_listen_fds", -count);
  if (count == 0) return std::nullopt;
  if (count > 1) {
    throw ListeningSocketError("systemd passed " + std::to_string(count) +
                               " sockets; expected one");
  }
  FileDescriptor fd(SD_LISTEN_FDS_START);
  if (sd_is_socket_unix(fd.get(), SOCK_STREAM, /*listening=*/1, nullptr, 0) <= 0) {
    throw ListeningSocketError("the socket systemd passed is not a listening Unix stream socket");
  }
  return fd;
}

FileDescriptor listenOn(const std::string& path, bool createFolder) {
  sockaddr_un address = addressOf(path);
  requireParentFolder(path, createFolder);
  FileDescriptor fd = newSocket();
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  if (bind(fd.get(), generic, sizeof address) != 0) {
    if (errno != EADDRINUSE) fail("bind " + path, errno);
    struct stat status {};
    // lstat rather than stat, so that a symbolic link here counts as no socket, even when it leads
    // to one.
    if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
      throw ListeningSocketError(path + " exists and is not a socket");
    }
    if (someoneListens(address)) {
      throw ListeningSocketError("another process already listens on " + path);
    }
    // bind does not replace an existing file, so the dead one must go first; the failed bind left
    // `fd` unbound and fit for another try.
    if (unlink(path.c_str()) != 0) fail("unlink " + path, errno);
    if (bind(fd.get(), generic, sizeof address) != 0) fail("bind " + path, errno);
  }
  // bind made the file with a mode cut by the umask, and connecting takes write permission on it.
  // Until the listen below, connects are refused whatever the mode.
  if (chmod(path.c_str(), 0666) != 0) fail("chmod " + path, errno);
  if (listen(fd.get(), SOMAXCONN) != 0) fail("listen " + path, errno);
  return fd;
}

}  // namespace tolvane
