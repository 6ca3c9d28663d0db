// Varnel/platform/os/mount_table.h
//
// What is mounted where, from the kernel: Linux keeps no mount-on name or type name in statfs, so
// the mount table of the calling process (/proc/self/mountinfo) is read instead.

#ifndef VARNEL_PLATFORM_OS_MOUNT_TABLE_H_
#define VARNEL_PLATFORM_OS_MOUNT_TABLE_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// One mounted file system.
struct MountEntry {
  std::string mountPoint;      // absolute path, octal escapes ("\040" for a space) decoded
  std::string fileSystemType;  // as the kernel reports it, e.g. "tmpfs", "fuse.sshfs"
  std::string source;          // the mount source, escapes decoded
  std::string superOptions{};  // the file system's own options, e.g. "rw,user_id=1000,group_id=100"
  int id = 0;                  // the mount's number, unique among those mounted now
  dev_t device = 0;            // the st_dev of the files under it

  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// Parses the text of a mountinfo file. Malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The value of `key` in a comma-separated option list ("user_id" in "rw,user_id=0" gives "0"), or
// nothing when the key is not there with a value.
std::optional<std::string> mountOption(std::string_view options, std::string_view key);

// Reads /proc/self/mountinfo; an unreadable file gives an empty table. Safe from any thread.
std::vector<MountEntry> readMountTable();

// The entry whose mount point equals `path` exactly (no normalisation: "/a/" is not "/a"), the
// last one listed when several file systems are stacked on the path, or nothing.
std::optional<MountEntry> findMount(const std::vector<MountEntry>& table, std::string_view path);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_MOUNT_TABLE_H_
