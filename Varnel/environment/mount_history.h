// Varnel/environment/mount_history.h
//
// The folders this user's drive has been served on, kept so that what names a file below one of
// them can be recognised after the volume is gone: a diagnostics report collected after a crash or
// an unmount still takes the file names below every such folder out, not only below the volumes
// mounted at the time. The record is one text file, a mount point a line, most recent last, in the
// user's state folder ("quillbox/mount-points" below $XDG_STATE_HOME, else ~/.local/state). It
// holds only folder paths the user chose, never a file's name.

#ifndef VARNEL_ENVIRONMENT_MOUNT_HISTORY_H_
#define VARNEL_ENVIRONMENT_MOUNT_HISTORY_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// A plain value naming the record's file. Reading and recording from several processes at once is
// safe (each write replaces the file whole); of two concurrent records one may be lost.
class MountHistory final {
 public:
  // The most mount points kept; recording another drops the least recent.
  static constexpr std::size_t maxMountPoints = 64;
  // The largest record that is read; a larger one counts as empty.
  static constexpr std::size_t maxFileBytes = 256 * 1024;

  // The record at `file`, whose folder is made (private to the user) when a mount point is first
  // recorded.
  explicit MountHistory(std::filesystem::path file) : file_(std::move(file)) {}

  // This user's record, in the state folder; nothing when the user has no state folder (no
  // absolute $XDG_STATE_HOME or $HOME).
  static std::optional<MountHistory> forThisUser();

  const std::filesystem::path& file() const { return file_; }

  // The recorded mount points, least recent first. A missing, unreadable, oversized file or one
  // that is a symbolic link or not a regular file gives none; lines that are not absolute paths
  // are passed over. Never throws but std::bad_alloc.
  std::vector<std::string> mountPoints() const;

  // Records `mountPoint` (an absolute path, taken as given) as the most recent. Throws
  // std::filesystem::filesystem_error when the folder cannot be made private or the file cannot be
  // written, std::invalid_argument for a path that is not absolute or holds a line feed or NUL.
  void record(std::string_view mountPoint) const;

 private:
  std::filesystem::path file_;
};

}  // namespace varnel

#endif  // VARNEL_ENVIRONMENT_MOUNT_HISTORY_H_
