// A small client of the mount helper:
//
//   tolvane-client mount|unmount [--socket PATH] [--uid U] [--gid G]
//
// Sends one request on the helper's socket (by default TolvaneInterface::defaultSocketPath) and
// prints the reply line. A mount asks for the caller's own real uid and gid unless --uid or --gid
// name others (the helper refuses those; the options exist to show it). Exits with 0 when the
// reply reports success, 1 when it reports a failure, 2 when there is no usable reply.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/environment/tolvane_interface.h"
#include "Varnel/environment/tolvane_wire.h"
#include "Varnel/platform/base/file_descriptor.h"

namespace {

namespace TolvaneWire = varnel::TolvaneWire;

struct Options {
  TolvaneWire::Request request;
  std::string socketPath{varnel::TolvaneInterface::defaultSocketPath};
};

std::optional<std::uint32_t> parseId(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A command line that cannot be used; `text` says what is wrong with it ("" for none given).
struct UsageError {
  std::string text;
};

Options parseOptions(int argc, char** argv) {
  if (argc < 2) throw UsageError{""};
  std::string_view method = argv[1];
  if (method != "mount" && method != "unmount") {
    throw UsageError{"unknown command '" + std::string(method) + "'"};
  }
  TolvaneWire::MountCall mount{static_cast<std::uint32_t>(getuid()),
                               static_cast<std::uint32_t>(getgid())};
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    bool isId = argument == "--uid" || argument == "--gid";
    if (argument != "--socket" && !isId) throw UsageError{"unknown option '" + argument + "'"};
    if (isId && method != "mount") throw UsageError{argument + " goes with mount only"};
    if (i + 1 >= argc) throw UsageError{argument + " needs a value"};
    std::string_view value = argv[++i];
    if (argument == "--socket") {
      options.socketPath = value;
      continue;
    }
    std::optional<std::uint32_t> id = parseId(value);
    if (!id) {
      throw UsageError{argument + " takes a numeric " + (argument == "--uid" ? "user" : "group") +
                       " id, got '" + std::string(value) + "'"};
    }
    (argument == "--uid" ? mount.uid : mount.gid) = *id;
  }
  if (method == "mount") {
    options.request = {1, mount};
  } else {
    options.request = {1, TolvaneWire::UnmountCall{}};
  }
  return options;
}

varnel::FileDescriptor connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  varnel::FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() &&
      connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

// Why a connection to `path` failed with `error`, and for a socket nobody listens on, how to start
// the helper that would.
std::string connectFailure(const std::string& path, int error) {
  if (error != ECONNREFUSED && error != ENOENT) {
    return "cannot connect to " + path + ": " + std::strerror(error);
  }
  std::string start = path == varnel::TolvaneInterface::defaultSocketPath
                          ? "start its socket unit (systemctl start " +
                                std::string(varnel::TolvaneInterface::serviceName) +
                                ".socket), or run the helper as root (tolvane)"
                          : "run the helper on it as root (tolvane --socket " + path + ")";
  return "no helper listens on " + path + "; " + start;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The first line the helper sends, without its line end; nothing when it closes first.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c;
  while (line.size() <= TolvaneWire::kMaxLineLength) {
    ssize_t count = read(fd, &c, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options;
  try {
    options = parseOptions(argc, argv);
  } catch (const UsageError& error) {
    if (!error.text.empty()) std::fprintf(stderr, "tolvane-client: %s\n", error.text.c_str());
    std::fprintf(stderr,
                 "usage: tolvane-client mount|unmount [--socket PATH] [--uid U] [--gid G]\n");
    return 2;
  }
  varnel::FileDescriptor connection = connectTo(options->socketPath);
  if (!connection.valid()) {
    std::fprintf(stderr, "tolvane-client: %s\n",
                 connectFailure(options->socketPath, errno).c_str());
    return 2;
  }
  if (!sendAll(connection.get(), TolvaneWire::encodeRequest(options->request) + "\n")) {
    std::fprintf(stderr, "tolvane-client: cannot send the request: %s\n", std::strerror(errno));
    return 2;
  }
  std::optional<std::string> line = readLine(connection.get());
  std::optional<TolvaneWire::Reply> reply;
  if (line) reply = TolvaneWire::decodeReply(*line);
  if (!reply) {
    std::fprintf(stderr, "tolvane-client: the helper closed the connection without a reply\n");
    return 2;
  }
  std::printf("%s\n", line->c_str());
  return reply->error ? 1 : 0;
}
