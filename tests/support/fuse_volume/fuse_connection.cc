#include "tests/support/fuse_volume/fuse_connection.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "Varnel/platform/os/mount_table.h"

namespace varnel::testing {
namespace {

[[noreturn]] void throwFromErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The root of fusectl, an instance attached nowhere. The kernel keeps one such file system for
// every mount of it, so it shows every session, and goes with the last descriptor within it.
FileDescriptor controlRoot() {
  FileDescriptor context(::fsopen("fusectl", FSOPEN_CLOEXEC));
  if (!context.valid()) throwFromErrno("cannot open the FUSE control file system");
  if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    throwFromErrno("cannot make the FUSE control file system");
  }
  FileDescriptor root(::fsmount(context.get(), FSMOUNT_CLOEXEC, 0));
  if (!root.valid()) throwFromErrno("cannot reach the FUSE control file system");
  return root;
}

// The name of a session's folder there: the device number in the kernel's own form.
std::string folderName(dev_t device) {
  return std::to_string((static_cast<unsigned long long>(major(device)) << 20) | minor(device));
}

}  // namespace

FuseConnection::FuseConnection(dev_t device) : device_(device) {
  FileDescriptor root = controlRoot();
  controlFiles_.reset(
      ::openat(root.get(), folderName(device).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!controlFiles_.valid()) {
    throwFromErrno("no FUSE session has the device " + std::to_string(major(device)) + ":" +
                   std::to_string(minor(device)));
  }
}

void FuseConnection::abort() const {
  // Once the session is gone its folder is empty, or its files no longer reach it.
  FileDescriptor control(::openat(controlFiles_.get(), "abort", O_WRONLY | O_CLOEXEC));
  if (!control.valid()) {
    if (errno == ENOENT) return;
    throwFromErrno("cannot open the FUSE session's abort file");
  }
  if (::write(control.get(), "1", 1) != 1) throwFromErrno("cannot end the FUSE session");
}

bool FuseConnection::mounted() const {
  // The count of requests waiting; nothing once the session's files no longer reach it.
  FileDescriptor waiting(::openat(controlFiles_.get(), "waiting", O_RDONLY | O_CLOEXEC));
  char digit = 0;
  return waiting.valid() && ::read(waiting.get(), &digit, 1) == 1;
}

int FuseConnection::detachMounts() const {
  if (!mounted()) return 0;
  const std::vector<MountEntry> table = readMountTable();
  int detached = 0;
  for (const MountEntry& mount : table) {
    if (mount.device != device_) continue;
    // A detach by path takes the mount on top: one that another mount covers stays.
    std::optional<MountEntry> top = findMount(table, mount.mountPoint);
    if (!top || top->id != mount.id) continue;
    if (::umount2(mount.mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
      if (errno == EINVAL || errno == ENOENT) continue;  // gone meanwhile
      throwFromErrno("cannot detach the mount at " + mount.mountPoint);
    }
    ++detached;
  }
  return detached;
}

bool detachEndedMount(const std::filesystem::path& mountPoint, std::string_view fileSystemType) {
  struct statfs statistics {};
  if (::statfs(mountPoint.c_str(), &statistics) == 0 || errno != ENOTCONN) return false;
  std::optional<MountEntry> mount = findMount(readMountTable(), mountPoint.string());
  if (!mount || mount->fileSystemType != fileSystemType) return false;
  if (::umount2(mountPoint.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return true;
  if (errno == EINVAL || errno == ENOENT) return false;  // gone meanwhile
  throwFromErrno("cannot detach the mount at " + mountPoint.string());
}

}  // namespace varnel::testing
