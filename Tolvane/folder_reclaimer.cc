#include "Tolvane/folder_reclaimer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Tolvane/directory_stream.h"

namespace tolvane {
namespace {

using varnel::FileDescriptor;

// The first of several problems is the one reported.
void keep(ReclaimOutcome& outcome, const std::string& why) {
  ++outcome.kept;
  if (outcome.problem.empty()) outcome.problem = why;
}

std::string reasonFor(int error) {
  if (error == EXDEV || error == EBUSY) return "a file system is mounted inside it";
  return std::strerror(error);
}

// Makes the folder open at `folder` root's alone: owner root, mode 0700. Gives 0 or the error.
int takeForRoot(int folder) {
  if (fchownat(folder, "", 0, 0, AT_EMPTY_PATH) != 0) return errno;
  // fchmod does not take an O_PATH descriptor; the descriptor's own entry in /proc leads to the
  // folder it holds, wherever that is now. Root owns it now, so no other power is needed.
  std::string self = "/proc/self/fd/" + std::to_string(folder);
  if (chmod(self.c_str(), 0700) != 0) return errno;
  return 0;
}

// A listing of the folder open at `folder`, or nothing with errno set.
DirectoryStream listingOf(int folder) {
  FileDescriptor listing = FolderReclaimer::openFolderBeneath(folder, ".", O_RDONLY);
  if (!listing.valid()) return nullptr;
  DirectoryStream directory(fdopendir(listing.get()));
  if (directory) static_cast<void>(listing.release());  // now owned by `directory`
  return directory;
}

void empty(int folder, int depth, ReclaimOutcome& outcome);

// Removes the entry `name` of the folder listed by `directory`, a folder at `depth`.
void removeEntry(DIR* directory, const char* name, int depth, ReclaimOutcome& outcome) {
  int parent = dirfd(directory);
  // Whatever it is, a name that is no folder goes; a folder answers EISDIR.
  if (unlinkat(parent, name, 0) == 0) {
    ++outcome.removed;
    return;
  }
  if (errno == ENOENT) return;
  if (errno != EISDIR) return keep(outcome, reasonFor(errno));
  if (depth >= FolderReclaimer::maxDepth) {
    return keep(outcome, "it holds folders more than " + std::to_string(FolderReclaimer::maxDepth) +
                             " levels deep");
  }
  FileDescriptor child = FolderReclaimer::openFolderBeneath(parent, name, O_PATH);
  if (!child.valid()) return keep(outcome, reasonFor(errno));
  std::size_t kept_before = outcome.kept;
  empty(child.get(), depth + 1, outcome);
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0) {
    ++outcome.removed;
  } else if (outcome.kept == kept_before) {
    keep(outcome, reasonFor(errno));
  }
}

// Takes the folder at `depth` open at `folder` for root and removes what is in it.
void empty(int folder, int depth, ReclaimOutcome& outcome) {
  if (int error = takeForRoot(folder); error != 0) return keep(outcome, reasonFor(error));
  DirectoryStream directory = listingOf(folder);
  if (!directory) return keep(outcome, reasonFor(errno));
  // Entries that are removed during the listing are not listed again, and the others exactly once.
  while (const dirent* entry = readdir(directory.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    removeEntry(directory.get(), entry->d_name, depth, outcome);
  }
}

}  // namespace

FileDescriptor FolderReclaimer::openFolderBeneath(int parent, const char* name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return FileDescriptor(static_cast<int>(syscall(SYS_openat2, parent, name, &how, sizeof how)));
}

ReclaimOutcome FolderReclaimer::reclaim(int folder) {
  ReclaimOutcome outcome;
  struct stat status {};
  if (fstat(folder, &status) != 0) {
    keep(outcome, reasonFor(errno));
    return outcome;
  }
  outcome.formerOwner = status.st_uid;
  empty(folder, 0, outcome);
  return outcome;
}

std::optional<std::string> FolderReclaimer::moveAside(int parent, const std::string& name) {
  // Short enough for any file system, whatever the length of `name`.
  const std::string prefix = "." + name.substr(0, 200) + ".left-behind-";
  for (int number = 1; number <= 1000; ++number) {
    std::string aside = prefix + std::to_string(number);
    if (renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

}  // namespace tolvane
