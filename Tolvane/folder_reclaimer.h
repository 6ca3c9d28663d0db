// Tolvane/folder_reclaimer.h
//
// Takes a folder that the helper handed to a user back for root, and removes what the user left in
// it. The user may still be at work while this runs (holding descriptors, renaming, planting
// links, mounting FUSE file systems on folders of theirs), and this runs as root, so:
// - every step is relative to a descriptor, never a path, and never follows a symbolic link;
// - every folder is made root's alone (owner root, mode 0700) before it is listed, so that from
// then
//   on the user can neither add to it nor move anything into or out of it, not even through a
//   descriptor they hold; what is listed is what is removed;
// - no mounted file system is ever entered: a mount inside the folder, and the files on it, stay
//   as they are;
// - only names are removed (unlinkat), so a link, hard or symbolic, loses its name here and nothing
//   else; nothing is ever opened but folders;
// - it needs only CAP_CHOWN of root's powers (the service's sandbox has no CAP_DAC_OVERRIDE or
//   CAP_FOWNER): a folder the user closed (mode 0) is taken over first and then entered.

#ifndef TOLVANE_FOLDER_RECLAIMER_H_
#define TOLVANE_FOLDER_RECLAIMER_H_

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "Varnel/platform/base/file_descriptor.h"

namespace tolvane {

// What reclaiming a folder did. Plain value.
struct ReclaimOutcome {
  uid_t formerOwner = 0;    // who owned the folder before it was taken back
  std::size_t removed = 0;  // entries removed, at every depth
  std::size_t kept = 0;     // entries that stay (those inside a kept folder not counted)
  std::string problem;      // why the first kept entry stays; empty when none stays

  bool emptied() const { return kept == 0; }
};

// Stateless; its functions may be called from any thread, on different folders.
class FolderReclaimer final {
 public:
  // Folders deeper than this below the reclaimed one are not entered (they stay, and are kept):
  // each level holds a descriptor while it is walked.
  static constexpr int maxDepth = 128;

  // Opens `name` in the folder `parent` as an O_PATH descriptor of a folder, or gives an invalid
  // descriptor with errno set: ENOENT when it is missing, ENOTDIR for anything but a folder, ELOOP
  // for a symbolic link, EXDEV when a file system is mounted on it (never entered). `flags` may
  // add O_RDONLY's kin; O_NOFOLLOW, O_DIRECTORY and O_CLOEXEC are always set.
  static varnel::FileDescriptor openFolderBeneath(int parent, const char* name, int flags);

  // Makes the folder open at `folder` (any descriptor of it, O_PATH too) root's alone (mode 0700)
  // and removes every entry below it that can be removed as said above. The folder itself stays.
  // Never throws; what could not be done is in the outcome.
  static ReclaimOutcome reclaim(int folder);

  // Renames `name` in `parent` to a free hidden name in the same folder,
  // ".<name>.left-behind-<N>", so that `name` is free again whatever the folder holds. Gives the
  // new name, or nothing with errno set. `parent` must be a folder that only root may change.
  static std::optional<std::string> moveAside(int parent, const std::string& name);
};

}  // namespace tolvane

#endif  // TOLVANE_FOLDER_RECLAIMER_H_
