// Tolvane/volume_mounter.h
//
// The work of the helper's two requests: mounting the product's volume for a user and unmounting
// it, with the system's tools. Every outcome is decided by the mount state read after a tool has
// run, never by the tool's exit status alone. Every failure becomes one sentence for the user and
// one error line in the log.

#ifndef TOLVANE_VOLUME_MOUNTER_H_
#define TOLVANE_VOLUME_MOUNTER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tolvane/folder_reclaimer.h"
#include "Tolvane/tolvane_configuration.h"
#include "Tolvane/tool_runner.h"
#include "Varnel/environment/drive_mount.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"

namespace tolvane {

// The tools the flows run: the system's own unless a test or an unusual installation moves them.
struct MountTools {
  std::string mount{varnel::DriveMount::mountTool};
  std::string umount{varnel::DriveMount::umountTool};
  std::string setpriv{varnel::DriveMount::kSetprivTool};
  // Where mount(8) looks for the program that mounts the product's file-system type, and the
  // kernel's list of the types it has: where neither has the type, it is not installed.
  std::vector<std::string> typeHelpers{"/sbin/mount.Brakken", "/sbin/fs.d/mount.Brakken",
                                       "/sbin/fs/mount.Brakken"};
  std::string kernelFileSystems{"/proc/filesystems"};
};

// How long each tool may run before it is stopped.
struct MountTimeouts {
  std::chrono::duration<double> userMount{30};
  std::chrono::duration<double> rootMount{30};
  std::chrono::duration<double> unmount{20};
  std::chrono::duration<double> forcedUnmount{20};
};

// Not thread-safe: the helper calls it from its one serial queue only. Both flows block while tools
// run (up to their time-outs plus the runner's grace periods) and during the pauses between
// unmount attempts, which sleep on the given clock.
class VolumeMounter final {
 public:
  static constexpr int unmountAttempts = 3;
  static constexpr std::chrono::seconds unmountPause{1};

  // `clock` must outlive the mounter.
  VolumeMounter(varnel::Logger logger, const varnel::Clock& clock,
                TolvaneConfiguration configuration, MountTools tools = {},
                MountTimeouts timeouts = {});

  // Mounts the volume from the source folder on the mount point for uid:gid: nothing to do when
  // the volume there is already this user's (volumeOwner); refuses, and leaves it mounted, when it
  // is another user's or another file system is there. Otherwise creates the source folder (0755)
  // and opens the mount point's parent, walking from "/" without following symbolic links: every
  // folder above the source and the mount point, and the source itself, must belong to root and
  // be writable by no one else. The mount point must be missing (it is created, 0755), an empty
  // folder, or a folder a user still holds from an earlier hand-over (taken back, see below); it
  // is handed to uid:gid; all of this on descriptors. Then runs the mount tool as the user, and as
  // root when that did not mount the volume, giving it the opened mount point as
  // "/proc/self/fd/3". Success is the user's own volume mounted there afterwards.
  //
  // While the folder is the user's (the user's own mount needs to write to it), the user can leave
  // things in it, which would keep it from being removed and so refuse every later mount. So the
  // helper takes it back (FolderReclaimer): right after a successful mount, on the descriptor it
  // opened before the volume covered the folder (it becomes root's, mode 0755, and empty; what
  // cannot be removed stays, and the folder stays the user's until it is unmounted); after a
  // failed mount, before it removes the folder; and when it finds such a folder of a user's at the
  // mount point. What cannot be removed (a file system mounted inside it is never entered) moves
  // aside, to a hidden name next to the mount point, so the mount point is free again; each is
  // logged. When the mount fails and the product's file-system type is not installed on this
  // machine (MountTools::typeHelpers), the message says so. Returns nothing on success, else the
  // message for the user. REQUIRES: the caller has checked that uid:gid may have the volume.
  std::optional<std::string> mount(std::uint32_t uid, std::uint32_t gid) const;

  // Unmounts the volume: nothing to do when it is not mounted (another file system at the mount
  // point is left alone); otherwise up to three unmount attempts with one-second pauses, then a
  // forced unmount. Once nothing is mounted on it, removes the mount point, taking back what a
  // user left in it as `mount` does; a folder of root's is only removed when it is empty. Returns
  // nothing on success, else the message for the user.
  std::optional<std::string> unmount() const;

  // The user whose volume is mounted at the mount point: the product's file system mounted from
  // the configured source, by that user (FUSE's "user_id" in the mount table), or by root with its
  // root folder owned by that user (the helper's mount as root). Nothing when no such volume is
  // there, it came from another source, or it cannot be examined.
  std::optional<uid_t> volumeOwner() const;

  // Who may unmount: for a mounted product volume its owner (volumeOwner), else the owner of the
  // mount point as the kernel shows it without following a symbolic link; nothing when it cannot
  // be examined.
  std::optional<uid_t> mountPointOwner() const;

  const std::string& mountPoint() const { return configuration_.mountPoint; }

 private:
  // The prepared mount point: its checked parent folder, its name there and the folder itself.
  struct MountPoint {
    varnel::FileDescriptor parent;
    std::string name;
    varnel::FileDescriptor folder;
  };

  std::optional<std::string> mountSteps(std::uint32_t uid, std::uint32_t gid) const;
  std::optional<std::string> createSourceFolder() const;
  // Makes or checks the mount point inside its checked `parent` and hands it to uid:gid.
  std::variant<MountPoint, std::string> prepareMountPoint(varnel::FileDescriptor parent,
                                                          std::uint32_t uid,
                                                          std::uint32_t gid) const;
  // An empty folder `name` in the checked `parent`, opened for reading, made or taken back when a
  // user holds it; or the message for the user.
  std::variant<varnel::FileDescriptor, std::string> emptyMountPoint(int parent,
                                                                    const std::string& name) const;
  std::variant<varnel::FileDescriptor, std::string> createMountPoint(int parent,
                                                                     const std::string& name) const;
  // Runs the tools on the mount point open at `folder`.
  RunResult runMountTools(std::uint32_t uid, std::uint32_t gid, int folder) const;
  // Takes back the folder open at `folder`, handed to uid:gid and now covered by the volume.
  void takeBackUnderVolume(int folder, std::uint32_t uid, std::uint32_t gid) const;
  std::string failedMountMessage(const RunResult& last) const;
  bool fileSystemInstalled() const;
  std::string anotherUsersVolume() const;

  // Removes the mount point folder in the checked `parent` unless something is mounted on it or it
  // is no folder; one that is not empty is taken back first when a user holds it, and left as it
  // is when it is root's. The second form finds the parent itself, checking every folder above as
  // `mount` does.
  void removeMountPoint(int parent) const;
  void removeMountPoint() const;
  // Takes back the folder `name` open at `folder` in `parent` and empties it, or moves it aside
  // when something must stay; false when it is still in the way.
  bool removeLeftovers(int parent, const std::string& name, int folder) const;
  void logRemoved(const ReclaimOutcome& outcome) const;
  RunResult runUnmountAttempts() const;
  bool isMounted() const;

  // Constant after construction.
  varnel::Logger logger_;
  const varnel::Clock& clock_;
  TolvaneConfiguration configuration_;
  MountTools tools_;
  MountTimeouts timeouts_;
  ToolRunner runner_;
};

}  // namespace tolvane

#endif  // TOLVANE_VOLUME_MOUNTER_H_
