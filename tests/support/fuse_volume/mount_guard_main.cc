// The guard of a FUSE volume's mount (tests/support/fuse_volume/mount_guard.h) as a program:
//
//   fuse_volume_guard DEVICE SERVER
//
// watches the process SERVER, which serves the FUSE session whose mounts have the device number
// DEVICE (decimal, as st_dev), and prints "watching" on standard output once it does. When the
// server dies (it exits, its main thread ends, or a SIGKILL is under way) it ends the session and
// exits with 0. Exits with 1 when
// it cannot reach the session (it needs root), with 2 on a wrong command line. The server ends it
// with a signal when the server ends the volume itself.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Varnel/platform/base/file_descriptor.h"
#include "tests/support/fuse_volume/fuse_connection.h"

// Debian 12's C library declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

using varnel::FileDescriptor;

// How often the server's state is read: no event tells that its main thread ended while another
// thread of it is stuck in the kernel (the process as a whole has not ended then).
constexpr int kCheckMilliseconds = 100;

template <typename Number>
std::optional<Number> numberIn(std::string_view text, int base = 10) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool hasExited(const FileDescriptor& process) {
  pollfd ended{process.get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) > 0;
}

// Whether a line of a process's status file says that it dies: its main thread has ended ("State:
// Z" or "X"), or a SIGKILL waits for it or for its main thread ("ShdPnd:", "SigPnd:").
bool saysDying(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view key = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  if (key == "State") return value.starts_with('Z') || value.starts_with('X');
  if (key != "ShdPnd" && key != "SigPnd") return false;
  std::optional<unsigned long long> pending = numberIn<unsigned long long>(value, 16);
  return pending && (*pending & (1ULL << (SIGKILL - 1))) != 0;
}

bool serverDies(pid_t server, const FileDescriptor& process) {
  std::ifstream status("/proc/" + std::to_string(server) + "/status");
  bool dying = false;
  for (std::string line; !dying && std::getline(status, line);) dying = saysDying(line);
  // Asked after the file was read: had the server ended and its number gone to another process,
  // this says so.
  return dying || hasExited(process);
}

int guard(dev_t device, pid_t server) {
  const varnel::testing::FuseConnection connection(device);
  const FileDescriptor process(::pidfd_open(server, 0));
  if (!process.valid()) throw std::runtime_error("the server is gone already");
  std::cout << "watching" << std::endl;
  // Started by the server, so until the server has ended it is this process's parent: the process
  // descriptor is the server's.
  while (::getppid() == server && !serverDies(server, process)) {
    pollfd ended{process.get(), POLLIN, 0};
    ::poll(&ended, 1, kCheckMilliseconds);
  }
  // The mount stays, answering ENOTCONN, until the next server takes it over: were it detached,
  // what applications write there meanwhile would go to the folder beneath, and hide under the
  // next mount.
  connection.abort();
  std::cerr << "fuse_volume_guard: the server " << server << " died: its FUSE session is ended"
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<unsigned long long> device;
  std::optional<pid_t> server;
  if (argc == 3) {
    device = numberIn<unsigned long long>(argv[1]);
    server = numberIn<pid_t>(argv[2]);
  }
  if (!device || !server || *server <= 0) {
    std::cerr << "usage: fuse_volume_guard DEVICE SERVER" << std::endl;
    return 2;
  }
  try {
    return guard(static_cast<dev_t>(*device), *server);
  } catch (const std::exception& error) {
    std::cerr << "fuse_volume_guard: " << error.what() << std::endl;
    return 1;
  }
}
