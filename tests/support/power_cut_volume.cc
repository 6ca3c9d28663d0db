/*
 * Formats an image file as ext4 and mounts it through the system's own tools, run as child
 * processes whose non-zero status becomes an exception. A test writes and syncs, calls cut, closes
 * its files and then calls remount, which mounts the same image again. The object holds just
 * paths; the mount itself is state of the kernel.
 */
#include "tests/support/power_cut_volume.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/file_system_sync.h"
#include "tests/support/child_process.h"

namespace varnel::testing {
namespace {

// 64 * 1,048,576 = 67,108,864 bytes; ftruncate sets this length without writing any data.
constexpr off_t kImageSize = 64 << 20;
constexpr const char* kMakeFileSystem = "/usr/sbin/mkfs.ext4";
constexpr const char* kMount = "/usr/bin/mount";
// ext4's shutdown request (as XFS names it, "going down") and its flag that leaves the journal
// unwritten, which is how a power loss leaves it; the kernel's public headers do not carry them.
constexpr unsigned long kShutdownRequest = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kShutdownWithoutJournal = 2;

void run(const std::string& program, const std::vector<std::string>& arguments) {
  const int status = ChildProcess(program, arguments).wait();
  if (status != 0) {
    throw std::runtime_error(program + " ended with status " + std::to_string(status));
  }
}

}  // namespace

bool PowerCutVolume::available() {
  return ::geteuid() == 0 && ::access("/dev/loop-control", R_OK | W_OK) == 0 &&
         ::access(kMakeFileSystem, X_OK) == 0 && ::access(kMount, X_OK) == 0;
}

// The folder is declared before both paths, so it exists when they are derived from it and is
// destroyed after the destructor's body has unmounted the volume.
PowerCutVolume::PowerCutVolume() : image_(folder_ / "volume.img"), mountPoint_(folder_ / "volume") {
  std::filesystem::create_directory(mountPoint_);
  FileDescriptor image(::open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!image.valid() || ::ftruncate(image.get(), kImageSize) != 0) {
    throw std::runtime_error("no image file for the file system");
  }
  // -F makes mkfs accept a regular file in place of a block device.
  run(kMakeFileSystem, {"-q", "-F", image_.string()});
  mount();
}

PowerCutVolume::~PowerCutVolume() { unmount(true); }

void PowerCutVolume::mount() const {
  // A loop device of its own, freed again when the file system is unmounted.
  run(kMount, {"-t", "ext4", "-o", "loop", image_.string(), mountPoint_.string()});
}

void PowerCutVolume::unmount(bool lazily) const noexcept {
  ::umount2(mountPoint_.c_str(), lazily ? MNT_DETACH : 0);
}

void PowerCutVolume::syncAll() const {
  try {
    // The exception is rethrown with the name of the call put before its message.
    syncFileSystemHolding(mountPoint_);
  } catch (const std::system_error& error) {
    throw std::runtime_error(std::string("syncfs failed: ") + error.what());
  }
}

void PowerCutVolume::cut() const {
  // The request goes through a descriptor of the top folder but acts on the whole file system. It
  // closes on return, so it does not keep remount from unmounting.
  FileDescriptor top(::open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::uint32_t flags = kShutdownWithoutJournal;
  if (!top.valid() || ::ioctl(top.get(), kShutdownRequest, &flags) != 0) {
    throw std::runtime_error("the file system could not be shut down");
  }
}

void PowerCutVolume::remount() const {
  // A plain unmount fails while a file is still open. A lazy one would succeed and leave the cut
  // file system alive behind the new mount.
  if (::umount2(mountPoint_.c_str(), 0) != 0) {
    throw std::runtime_error("the cut file system could not be unmounted (still in use?)");
  }
  mount();
}

}  // namespace varnel::testing
