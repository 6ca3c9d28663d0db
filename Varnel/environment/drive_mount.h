// Varnel/environment/drive_mount.h
//
// The product volume's vocabulary: where it is mounted from, the system tools that mount and
// unmount it, the two command lines that mount it, whether a file-system type is the product's own,
// and what is mounted at a path. Stateless; every function may be called from any thread.

#ifndef VARNEL_ENVIRONMENT_DRIVE_MOUNT_H_
#define VARNEL_ENVIRONMENT_DRIVE_MOUNT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/os/mount_table.h"

namespace varnel::DriveMount {

// What is mounted at a path. Plain value; equal when the cases are equal and, for `other`, the type
// names are equal; hashes the case's position (0, 1, 2) and then the type name.
class State final {
 public:
  enum class Case { notMounted, mounted, other };

  // Nothing is mounted at the path, or the path cannot be examined.
  static State notMounted() { return State(Case::notMounted, {}); }
  // A file system of the product's own type is mounted exactly at the path.
  static State mounted() { return State(Case::mounted, {}); }
  // Another file system is mounted exactly at the path; `fileSystemType` as the kernel reports it.
  static State other(std::string fileSystemType) {
    return State(Case::other, std::move(fileSystemType));
  }

  Case kind() const { return kind_; }
  // The type name of `other`; empty for the other cases.
  const std::string& fileSystemType() const { return fileSystemType_; }

  friend bool operator==(const State&, const State&) = default;

 private:
  State(Case kind, std::string type) : kind_(kind), fileSystemType_(std::move(type)) {}

  Case kind_;
  std::string fileSystemType_;
};

// An executable and its argument list, run without a shell.
struct Command {
  std::string executable;
  std::vector<std::string> arguments;

  friend bool operator==(const Command&, const Command&) = default;
};

// The folder the volume is mounted from.
inline constexpr std::string_view mountSource = "/Library/Application Support/Quillbox/MountSource";
// This platform's mount and unmount tools.
inline constexpr std::string_view mountTool = "/usr/bin/mount";
inline constexpr std::string_view umountTool = "/usr/bin/umount";
// Runs a program with another user's real and effective ids.
inline constexpr std::string_view kSetprivTool = "/usr/bin/setpriv";

// The arguments of `mountTool` that mount the product's file system from `source` on `mountPoint`
// for uid:gid, seven strings: "-t", "Brakken", "-o", "uid=U,gid=G", "--no-canonicalize", source,
// mountPoint. The tool takes both paths as they are given, so a mount point given as an open
// folder ("/proc/self/fd/N") is mounted on through that descriptor, never looked up again.
std::vector<std::string> mountArguments(std::uint32_t uid, std::uint32_t gid,
                                        std::string_view source, std::string_view mountPoint);

// Runs `mountTool` with `mountArguments` as the user: `kSetprivTool` with "--reuid", U, "--regid",
// G, "--clear-groups", `mountTool` and the seven mount arguments (thirteen arguments in all).
Command userMountCommand(std::uint32_t uid, std::uint32_t gid, std::string_view source,
                         std::string_view mountPoint);

// The same command with the two tools at other paths: `setprivPath` runs `mountPath`.
Command userMountCommand(std::uint32_t uid, std::uint32_t gid, std::string_view source,
                         std::string_view mountPoint, std::string_view setprivPath,
                         std::string_view mountPath);

// Whether `name` is the product's file-system type, compared without regard to ASCII case.
bool isOwnFileSystemType(std::string_view name);

// What is mounted exactly at `path`, asking the kernel on every call. A FUSE mount's type
// ("fuse.<subtype>") is reported as its subtype. Never fails: a path that is missing, cannot be
// read or is no mount point is `notMounted`, and so is a path written differently from the
// kernel's mount point (a trailing "/", for instance).
State state(std::string_view path);

// The state of `path` in an already read mount table; `state` is this over the current table.
State stateIn(const std::vector<MountEntry>& table, std::string_view path);

}  // namespace varnel::DriveMount

template <>
struct std::hash<varnel::DriveMount::State> {
  std::size_t operator()(const varnel::DriveMount::State& state) const noexcept;
};

#endif  // VARNEL_ENVIRONMENT_DRIVE_MOUNT_H_
