#include "tests/support/fuse_volume/mount_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel::testing {
namespace {

// What the guard prints once it watches the server.
constexpr std::string_view kWatching = "watching\n";

// The first line of what the guard writes to `from`, with its newline; less when it ends first.
std::string firstGuardLine(const FileDescriptor& from) {
  std::string line;
  char next = 0;
  while (line.empty() || line.back() != '\n') {
    const ssize_t count = ::read(from.get(), &next, 1);
    if (count == 1) {
      line.push_back(next);
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  return line;
}

SpawnedProcess startGuard(dev_t device) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot start the mount's guard");
  }
  FileDescriptor said(ends[0]);
  FileDescriptor says(ends[1]);
  FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  SpawnedProcess guard(FUSE_VOLUME_GUARD_PATH, {std::to_string(device), std::to_string(::getpid())},
                       {nothing.get(), says.get(), STDERR_FILENO});
  says.reset();
  if (firstGuardLine(said) != kWatching) {
    throw std::runtime_error("the mount's guard could not watch it");
  }
  return guard;
}

}  // namespace

MountGuard::MountGuard(dev_t device) : guard_(startGuard(device)) {}

}  // namespace varnel::testing
