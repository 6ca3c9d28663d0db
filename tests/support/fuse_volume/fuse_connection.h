// tests/support/fuse_volume/fuse_connection.h
//
// The kernel's side of one FUSE session, reached from outside its server: through the session's
// control files (the kernel's fusectl file system) and the mount table. It ends a session whose
// server can no longer answer and removes its mounts, which is what frees the applications that
// wait for that server and lets a new server mount in the same place. Not thread-safe.

#ifndef TESTS_SUPPORT_FUSE_VOLUME_FUSE_CONNECTION_H_
#define TESTS_SUPPORT_FUSE_VOLUME_FUSE_CONNECTION_H_

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel::testing {

class FuseConnection final {
 public:
  // The session whose mounts have the device `device` (the st_dev of a file under one of them).
  // Its control files are reached through an instance of fusectl that this object holds and that
  // is attached nowhere, so the system's mount table stays as it is. Throws std::system_error:
  // EPERM without root, ENOENT when no session has that device.
  explicit FuseConnection(dev_t device);

  FuseConnection(const FuseConnection&) = delete;
  FuseConnection& operator=(const FuseConnection&) = delete;

  // Ends the session as its server's end would: every request that waits for an answer fails
  // (ECONNABORTED), and so does every later one. Does nothing once the session is gone: the
  // control files it opened belong to this session only, never to a later one that took the same
  // device number. Throws std::system_error when the kernel refuses the write.
  void abort() const;

  // Detaches, as `umount -l` does, each mount of the session in this process's mount namespace
  // that no other mount covers: files open under it keep working (or failing) until closed, and
  // its mount point shows the folder under it again. Once the session's last mount is gone its
  // device number may go to a later session, whose mounts this leaves alone. Answers how many it
  // detached. Throws std::system_error when the kernel refuses a detach (EPERM without root).
  int detachMounts() const;

 private:
  // Whether the session still has a mount anywhere (so its device number is still its own): its
  // control files answer until then.
  bool mounted() const;

  dev_t device_;
  FileDescriptor controlFiles_;  // the session's folder in fusectl
};

// Detaches the mount at `mountPoint` when it is of the type `fileSystemType` and its session has
// ended (its server died: every access answers ENOTCONN), so that a new session can mount there.
// Answers whether it did; a live mount, or one of another type, stays. Throws std::system_error
// when the kernel refuses the detach (EPERM without root).
bool detachEndedMount(const std::filesystem::path& mountPoint, std::string_view fileSystemType);

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FUSE_VOLUME_FUSE_CONNECTION_H_
