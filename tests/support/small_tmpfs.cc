/*
 * Mounts a size-limited tmpfs over the temporary folder and records whether that worked, so the
 * destructor unmounts just what was mounted. Filling writes blocks until the kernel reports no
 * space, then shortens the file to hand back the room asked for.
 */
#include "tests/support/small_tmpfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel::testing {
namespace {

constexpr std::int64_t kPage = 4096;

// Reads errno, so call it straight after the failing call, before anything else can change it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

SmallTmpfs::SmallTmpfs(std::int64_t bytes) {
  if (::geteuid() != 0) {
    why_ = "mounting a tmpfs needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  mounted_ = ::mount("quillbox-test", path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

std::filesystem::path SmallTmpfs::fill(const std::string& name, std::int64_t leave) const {
  const std::filesystem::path file = folder_ / name;
  FileDescriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) fail("open filler");
  const std::vector<char> block(64 * 1024, 'f');
  std::int64_t size = 0;
  for (;;) {
    ssize_t written = ::write(out.get(), block.data(), block.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == ENOSPC) break;
    if (written < 0) fail("write filler");
    // A write near the limit may be short, so the bytes really written are summed and the next
    // pass meets ENOSPC.
    size += written;
  }
  // Pages past the new end go back to the volume.
  const std::int64_t kept = std::max<std::int64_t>(0, (size - leave) / kPage * kPage);
  // Rounding the kept size down frees at least `leave`: with 1,048,576 written and 5,000 to leave,
  // 254 pages (1,040,384 bytes) stay and 8,192 are freed. A `leave` above the written size empties
  // the file.
  if (::ftruncate(out.get(), kept) != 0) fail("truncate filler");
  return file;
}

std::int64_t SmallTmpfs::freeBytes() const {
  struct statvfs status {};
  if (::statvfs(path().c_str(), &status) != 0) fail("statvfs");
  return static_cast<std::int64_t>(status.f_bavail) * static_cast<std::int64_t>(status.f_frsize);
}

}  // namespace varnel::testing
