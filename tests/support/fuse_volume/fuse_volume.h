// tests/support/fuse_volume/fuse_volume.h
//
// A test tool that puts one DriveFileSystemCore under a real FUSE mount, so that tests can drive
// the core with ordinary commands (ls, stat, cat, mv, setfattr...) and system calls. It is a thin
// translation of the kernel's low-level requests into calls of the core: each callback decodes its
// arguments, calls the core and encodes the reply; every failure reaches the kernel as
// FileSystemErrors::errnoOf of what the core threw. It keeps only what the kernel protocol needs:
// the kernel's lookup count and last known name of each inode (the core's reclaim follows the
// kernel's forget; remote changes become invalidations of the names the kernel caches) and the
// read and write handles open on each file (the core's close takes the modes that remain). Once
// the kernel has forgotten most of the inodes it held (after it dropped its caches), the memory
// their state took is given back to the system.
//
// A lookup finds an item only under its own name, byte for byte: the kernel would otherwise keep a
// name that differs in case as a second entry of the same item, and never pass a rename between
// the two on. Inode numbers are the core's, with two exceptions: the kernel's root node (1) is the
// core's root (2), and an item that a rename gave another inode (a file promoted to an uploaded
// one, or merged into the synchronised file it replaced) keeps the inode the kernel holds for it,
// as any rename keeps it, until the kernel forgets that inode: its entries and attributes carry
// that inode, so that the kernel never holds one file under two inodes with a cache each, and a
// rename needs no invalidation of the entry the kernel made for it. The volume reports the
// file-system type "fuse.Brakken", so DriveMount::state finds it as the product's own. Not a
// product feature: it is built for the tests only.

#ifndef TESTS_SUPPORT_FUSE_VOLUME_FUSE_VOLUME_H_
#define TESTS_SUPPORT_FUSE_VOLUME_FUSE_VOLUME_H_

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "Varnel/filesystem/drive_file_system_core.h"
#include "Varnel/filesystem/remote_changes.h"

namespace varnel::testing {

// Whether this process can mount a volume: it runs as root and may open /dev/fuse.
bool canMountFuseVolume();

class MountGuard;

class FuseVolume final {
 public:
  struct Options {
    // How long the kernel may keep names and attributes without asking again. Long by default, so
    // that only an invalidation makes it see a change made behind its back.
    std::chrono::seconds cacheTimeout = std::chrono::hours(1);
    // Whether a guard process ends the kernel's session should this process die while serving
    // it, so that no application waits for a dead server and no thread of this process stays
    // stuck in the kernel (see MountGuard). Only for root, which the guard needs; others serve
    // unguarded. The guard counts this process as dead once its main thread has ended.
    bool guarded = false;
  };

  // Mounts `core` at the existing folder `mountPoint` and serves it on threads of its own until
  // destroyed. A volume's mount whose session has ended (its server died) is detached from
  // `mountPoint` first. Only the mounting user can enter the volume; the kernel checks permissions
  // against the modes the core reports. Throws std::runtime_error when the volume cannot be mounted
  // (no /dev/fuse, not root) or its guard cannot reach the session, std::system_error when the
  // guard cannot be started. `core` must outlive the volume.
  FuseVolume(DriveFileSystemCore& core, const std::filesystem::path& mountPoint, Options options);
  // The same with the default options.
  FuseVolume(DriveFileSystemCore& core, const std::filesystem::path& mountPoint);

  // Unmounts (lazily, should something still hold a file open), joins the serving threads and
  // ends the session, which flushes the core (DriveFileSystemCore::flushAll): everything written
  // through the volume is on the disk once it is gone, whether it was unmounted from outside or
  // here. It also ends the kernel's connection, so that a copy of the mount that another mount
  // namespace holds answers that it is gone (ENOTCONN) rather than keeping this waiting. The
  // guard, if any, ends last.
  ~FuseVolume();

  // Returns once the volume was unmounted from outside (the kernel ended the session) and its
  // serving threads are done, or once `stop` is requested.
  void waitUntilUnmounted(std::stop_token stop);

  // The same until the volume is unmounted from outside or one of `signals` (blocked in every
  // thread) arrives, for the programs that serve a volume until told to stop.
  void waitUntilUnmountedOrSignalled(const sigset_t& signals);

  FuseVolume(const FuseVolume&) = delete;
  FuseVolume& operator=(const FuseVolume&) = delete;

  // Asks the core which rows changed behind the kernel's back since the last call (its log of
  // row changes), makes the kernel drop what it caches of those it knows (the names of removed or
  // renamed items, data and attributes of files with a new version, listings and attributes of
  // changed directories) and answers what the core reported. It costs what changed, not what the
  // kernel knows: a change the kernel already shows (an upload of a file written here) drops
  // nothing. Only when the log no longer reaches back to the last call does it check every inode
  // the kernel knows and drop every cached name in a changed directory. Call it from outside the
  // volume's own requests; calls run one at a time.
  RemoteChanges applyRemoteChanges();

  // The kernel session and what the kernel protocol needs kept; defined in the source.
  class Session;

 private:
  // Declared before the session, so that it ends once the session has unmounted.
  std::unique_ptr<MountGuard> guard_;
  std::unique_ptr<Session> session_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FUSE_VOLUME_FUSE_VOLUME_H_
