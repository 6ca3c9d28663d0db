// tests/support/fuse_volume/mount_guard.h
//
// The guard of a FUSE volume's mount: a small process, started beside the volume's server, that
// frees the mount should the server die while serving it. A server killed while one of its
// threads waits in the kernel cannot end: an invalidation of a folder's entry waits for the
// folder's lock, which a rename held for the server's answer keeps, and no signal ends that wait.
// Its device then stays open, so the kernel never fails the rename, and the application that made
// it waits as long. The guard sees the server die and ends its FUSE session: every waiting
// request fails, the stuck thread goes on and the server ends. The mount stays, answering every
// access with ENOTCONN, until the next server takes it over (FuseVolume does). While the server
// lives the guard only watches; the server ends it when it ends the volume itself.
// Not thread-safe.

#ifndef TESTS_SUPPORT_FUSE_VOLUME_MOUNT_GUARD_H_
#define TESTS_SUPPORT_FUSE_VOLUME_MOUNT_GUARD_H_

#include <sys/types.h>

#include "Varnel/platform/os/spawned_process.h"

namespace varnel::testing {

class MountGuard final {
 public:
  // Starts the guard of the session whose mounts have the device `device`, which this process
  // serves, and returns once the guard watches this process. This process counts as dead once
  // its main thread has ended, so that thread must outlive the volume. Needs root. Throws
  // std::system_error when the guard cannot be started, std::runtime_error when it could not
  // reach the session (it says why on this process's standard error).
  explicit MountGuard(dev_t device);

  // Ends the guard and reaps it: the mount is this process's to end.
  ~MountGuard() = default;

  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

 private:
  SpawnedProcess guard_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FUSE_VOLUME_MOUNT_GUARD_H_
