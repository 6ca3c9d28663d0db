#include "Tolvane/volume_mounter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <variant>

#include "Tolvane/directory_stream.h"
#include "Tolvane/folder_reclaimer.h"
#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/base/file_descriptor.h"

namespace tolvane {
namespace {

using varnel::FileDescriptor;
using State = varnel::DriveMount::State;

// Whether the folder open at `folder` has no entries; a listing that fails counts as empty.
bool isEmptyFolder(const FileDescriptor& folder) {
  FileDescriptor listing_fd(fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing_fd.valid()) return true;
  DirectoryStream listing(fdopendir(listing_fd.get()));
  if (!listing) return true;
  static_cast<void>(listing_fd.release());  // now owned by `listing`
  while (const dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
  return true;
}

// Opens `name` inside `parent` as a folder, never through a symbolic link.
FileDescriptor openFolderAt(int parent, const std::string& name) {
  return FileDescriptor(
      openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why the folder `path` open at `folder` is not to be trusted, or nothing when it belongs to root
// and nobody else may write to it.
std::optional<std::string> untrusted(int folder, const std::string& path) {
  struct stat status {};
  if (fstat(folder, &status) != 0) return std::strerror(errno);
  if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path + " must belong to root and be writable by no one else";
  }
  return std::nullopt;
}

// Opens the folder at `path` (absolute and plain) one part at a time from "/", never following a
// symbolic link, and checks every folder on the way, "/" and `path` included (untrusted): then no
// one but root can change what the path leads to. With `create`, missing folders are made with
// mode 0755 on the way. Gives the folder, or the reason it cannot be had.
std::variant<FileDescriptor, std::string> openTrustedFolder(const std::string& path, bool create) {
  FileDescriptor folder(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::string(std::strerror(errno));
  if (auto reason = untrusted(folder.get(), "/")) return *reason;
  std::string walked;
  for (const std::filesystem::path& part : std::filesystem::path(path).relative_path()) {
    std::string name = part.string();
    walked += "/" + name;
    FileDescriptor next = openFolderAt(folder.get(), name);
    if (!next.valid() && errno == ENOENT && create) {
      if (mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::string(std::strerror(errno));
      }
      next = openFolderAt(folder.get(), name);
      // Made here (or by root meanwhile): the mode is set on what was opened, whatever the umask.
      if (next.valid() && fchmod(next.get(), 0755) != 0) return std::string(std::strerror(errno));
    }
    if (!next.valid()) {
      int error = errno;
      struct stat status {};
      if (fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(status.st_mode)) {
        return walked + " is a symbolic link";
      }
      return std::string(std::strerror(error));
    }
    if (auto reason = untrusted(next.get(), walked)) return *reason;
    folder = std::move(next);
  }
  return folder;
}

// "/proc/self/fd/N" for the descriptor passed to a tool.
std::string passedFolderPath() {
  return "/proc/self/fd/" + std::to_string(ToolRunner::passedDescriptor);
}

}  // namespace

VolumeMounter::VolumeMounter(varnel::Logger logger, const varnel::Clock& clock,
                             TolvaneConfiguration configuration, MountTools tools,
                             MountTimeouts timeouts)
    : logger_(logger),
      clock_(clock),
      configuration_(std::move(configuration)),
      tools_(std::move(tools)),
      timeouts_(timeouts),
      runner_(std::move(logger)) {}

bool VolumeMounter::isMounted() const {
  return varnel::DriveMount::state(configuration_.mountPoint) == State::mounted();
}

std::optional<uid_t> VolumeMounter::volumeOwner() const {
  std::vector<varnel::MountEntry> table = varnel::readMountTable();
  if (varnel::DriveMount::stateIn(table, configuration_.mountPoint) != State::mounted()) {
    return std::nullopt;
  }
  varnel::MountEntry entry = *varnel::findMount(table, configuration_.mountPoint);
  if (entry.source != configuration_.source) return std::nullopt;
  // FUSE records who mounted it; a user's own mount (the user-context mount) is that user's.
  std::optional<std::string> user_id = varnel::mountOption(entry.superOptions, "user_id");
  if (user_id && *user_id != "0") {
    uid_t uid = 0;
    auto [end, error] = std::from_chars(user_id->data(), user_id->data() + user_id->size(), uid);
    if (error != std::errc() || end != user_id->data() + user_id->size()) return std::nullopt;
    return uid;
  }
  // Mounted by root: the helper's own mount as root hands the volume's root folder to the user.
  struct stat status {};
  if (stat(configuration_.mountPoint.c_str(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

std::optional<uid_t> VolumeMounter::mountPointOwner() const {
  if (isMounted()) return volumeOwner();
  struct stat status {};
  if (lstat(configuration_.mountPoint.c_str(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

std::optional<std::string> VolumeMounter::mount(std::uint32_t uid, std::uint32_t gid) const {
  logger_.info("mount uid=" + std::to_string(uid) + " gid=" + std::to_string(gid));
  std::optional<std::string> failure = mountSteps(uid, gid);
  if (failure) logger_.error("mount failed: " + *failure);
  return failure;
}

std::string VolumeMounter::anotherUsersVolume() const {
  return "Another user's Quillbox volume is mounted at " + configuration_.mountPoint +
         ". It must be ejected first.";
}

std::optional<std::string> VolumeMounter::mountSteps(std::uint32_t uid, std::uint32_t gid) const {
  const std::string& mount_point = configuration_.mountPoint;
  State state = varnel::DriveMount::state(mount_point);
  if (state == State::mounted()) {
    // Already there counts only when it is the caller's; another user's is left mounted.
    if (volumeOwner() == uid) return std::nullopt;
    return anotherUsersVolume();
  }
  if (state.kind() == State::Case::other) {
    return "Another volume (" + state.fileSystemType() + ") is mounted at " + mount_point +
           ". Eject it and try again.";
  }
  // Every folder above the mount point is checked before anything is made.
  std::filesystem::path path(mount_point);
  std::variant<FileDescriptor, std::string> parent =
      openTrustedFolder(path.parent_path().string(), /*create=*/false);
  if (auto* reason = std::get_if<std::string>(&parent)) {
    std::string failure = "Couldn't create " + mount_point + ": " + *reason;
    // A folder above it is missing (the default place's on a system that has none): say what to
    // do, since nothing here makes folders above the mount point.
    if (*reason == std::strerror(ENOENT)) {
      failure += ". Make the folder " + path.parent_path().string() +
                 ", or set \"mountPoint\" in the helper's configuration to a folder in one that "
                 "exists.";
    }
    return failure;
  }
  if (auto failure = createSourceFolder()) return failure;
  std::variant<MountPoint, std::string> prepared =
      prepareMountPoint(std::move(std::get<FileDescriptor>(parent)), uid, gid);
  if (auto* failure = std::get_if<std::string>(&prepared)) return *failure;
  const MountPoint& folder = std::get<MountPoint>(prepared);

  RunResult last = runMountTools(uid, gid, folder.folder.get());
  if (volumeOwner() == uid) {
    takeBackUnderVolume(folder.folder.get(), uid, gid);
    // There is no indexing service to switch off on this platform.
    logger_.info("mounted at " + mount_point);
    return std::nullopt;
  }
  if (isMounted()) {
    // Someone else's got there meanwhile, on the folder that was handed over.
    takeBackUnderVolume(folder.folder.get(), uid, gid);
    return anotherUsersVolume();
  }
  removeMountPoint(folder.parent.get());  // only the folder that was prepared
  return failedMountMessage(last);
}

std::string VolumeMounter::failedMountMessage(const RunResult& last) const {
  std::string detail = resultDetail(last);
  if (!fileSystemInstalled()) {
    // The expected outcome on this machine, whatever the tools said: say so plainly.
    return "Couldn't mount Quillbox: the Quillbox file system is not installed on this machine" +
           (detail.empty() ? "" : " (" + detail + ")") + ".";
  }
  if (detail.empty()) detail = "unknown error";
  return "Couldn't mount Quillbox: " + detail +
         ". Make sure the Quillbox file system is installed.";
}

bool VolumeMounter::fileSystemInstalled() const {
  for (const std::string& helper : tools_.typeHelpers) {
    if (access(helper.c_str(), X_OK) == 0) return true;
  }
  // A type the kernel has itself (once mount(2) has asked for it, its module is loaded).
  std::ifstream kernel_types(tools_.kernelFileSystems);
  std::string line;
  while (std::getline(kernel_types, line)) {
    // "[nodev]<tab><type>"
    std::size_t tab = line.find('\t');
    if (tab != std::string::npos &&
        std::string_view(line).substr(tab + 1) == varnel::DriveIdentifiers::fileSystemTypeName) {
      return true;
    }
  }
  return false;
}

RunResult VolumeMounter::runMountTools(std::uint32_t uid, std::uint32_t gid, int folder) const {
  // The tools reach the mount point through the folder opened and checked here, never by a path
  // that could lead elsewhere by the time they use it. The source is only a name to FUSE.
  const std::string mount_point = passedFolderPath();
  varnel::DriveMount::Command as_user = varnel::DriveMount::userMountCommand(
      uid, gid, configuration_.source, mount_point, tools_.setpriv, tools_.mount);
  // The tools' messages name the folder the way they were given it; the user knows it by its path.
  auto named = [&](RunResult result) {
    for (std::size_t at = 0; (at = result.output.find(mount_point, at)) != std::string::npos;
         at += configuration_.mountPoint.size()) {
      result.output.replace(at, mount_point.size(), configuration_.mountPoint);
    }
    return result;
  };
  RunResult last =
      named(runner_.run(as_user.executable, as_user.arguments, timeouts_.userMount, folder));
  if ((last.status != 0 || last.timedOut) && !isMounted()) {
    logger_.info("mount as user failed (" + resultDetail(last) + "); retrying as root");
    last = named(runner_.run(
        tools_.mount,
        varnel::DriveMount::mountArguments(uid, gid, configuration_.source, mount_point),
        timeouts_.rootMount, folder));
  }
  return last;
}

std::optional<std::string> VolumeMounter::createSourceFolder() const {
  std::variant<FileDescriptor, std::string> source =
      openTrustedFolder(configuration_.source, /*create=*/true);
  if (auto* reason = std::get_if<std::string>(&source)) {
    return "Couldn't create " + configuration_.source + ": " + *reason;
  }
  return std::nullopt;
}

std::variant<VolumeMounter::MountPoint, std::string> VolumeMounter::prepareMountPoint(
    FileDescriptor parent, std::uint32_t uid, std::uint32_t gid) const {
  // Nobody but root may change any folder above, so the entry checked here is the one mounted on.
  MountPoint prepared{
      std::move(parent), std::filesystem::path(configuration_.mountPoint).filename().string(), {}};
  std::variant<FileDescriptor, std::string> folder =
      emptyMountPoint(prepared.parent.get(), prepared.name);
  if (auto* failure = std::get_if<std::string>(&folder)) return *failure;
  prepared.folder = std::move(std::get<FileDescriptor>(folder));
  if (fchown(prepared.folder.get(), uid, gid) != 0) {
    return "Couldn't hand " + configuration_.mountPoint + " to the user: " + std::strerror(errno);
  }
  return prepared;
}

std::variant<FileDescriptor, std::string> VolumeMounter::emptyMountPoint(
    int parent, const std::string& name) const {
  const std::string not_an_empty_folder =
      configuration_.mountPoint + " already exists and isn't an empty folder.";
  // A link, a file, or a file system mounted there since its state was read, is not entered.
  FileDescriptor entry = FolderReclaimer::openFolderBeneath(parent, name.c_str(), O_PATH);
  if (!entry.valid() && errno != ENOENT) return not_an_empty_folder;
  struct stat status {};
  if (entry.valid() && fstat(entry.get(), &status) == 0 && status.st_uid != 0) {
    // Handed to a user and never taken back (the helper stopped in between): what is in it is what
    // that user left there.
    if (!removeLeftovers(parent, name, entry.get())) return not_an_empty_folder;
    entry = FolderReclaimer::openFolderBeneath(parent, name.c_str(), O_PATH);
  }
  if (!entry.valid()) return createMountPoint(parent, name);
  FileDescriptor folder = FolderReclaimer::openFolderBeneath(entry.get(), ".", O_RDONLY);
  if (!folder.valid() || !isEmptyFolder(folder)) return not_an_empty_folder;
  if (status.st_uid != 0) fchmod(folder.get(), 0755);  // taken back as 0700; as it is made
  return folder;
}

std::variant<FileDescriptor, std::string> VolumeMounter::createMountPoint(
    int parent, const std::string& name) const {
  auto couldNotCreate = [&](int error) {
    return "Couldn't create " + configuration_.mountPoint + ": " + std::strerror(error);
  };
  if (mkdirat(parent, name.c_str(), 0700) != 0) return couldNotCreate(errno);
  FileDescriptor folder = FolderReclaimer::openFolderBeneath(parent, name.c_str(), O_RDONLY);
  if (!folder.valid()) return couldNotCreate(errno);
  // Made here: the mode is set on what was opened, whatever the umask.
  if (fchmod(folder.get(), 0755) != 0) return couldNotCreate(errno);
  return folder;
}

void VolumeMounter::takeBackUnderVolume(int folder, std::uint32_t uid, std::uint32_t gid) const {
  // The descriptor was opened before the volume covered the folder, so it reaches the folder
  // itself, never the volume. The user could still add to it through a descriptor of their own.
  ReclaimOutcome outcome = FolderReclaimer::reclaim(folder);
  logRemoved(outcome);
  if (outcome.emptied()) {
    fchmod(folder, 0755);  // as it was made: a mount point anyone may look at once unmounted
    return;
  }
  // Left to the user as it was, and taken back for good once the volume is unmounted.
  fchown(folder, uid, gid);
  logger_.error("couldn't remove everything uid " + std::to_string(outcome.formerOwner) +
                " left in " + configuration_.mountPoint + " under the volume: " + outcome.problem);
}

void VolumeMounter::removeMountPoint(int parent) const {
  const std::string name = std::filesystem::path(configuration_.mountPoint).filename().string();
  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return;
  if (errno != ENOTEMPTY && errno != EEXIST) return;
  // A link, a file, or a file system mounted there, is left alone; and so is a folder of root's,
  // which the helper never handed over, or took back empty.
  FileDescriptor entry = FolderReclaimer::openFolderBeneath(parent, name.c_str(), O_PATH);
  struct stat status {};
  if (!entry.valid() || fstat(entry.get(), &status) != 0 || status.st_uid == 0) return;
  if (removeLeftovers(parent, name, entry.get())) unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

bool VolumeMounter::removeLeftovers(int parent, const std::string& name, int folder) const {
  ReclaimOutcome outcome = FolderReclaimer::reclaim(folder);
  logRemoved(outcome);
  if (outcome.emptied()) return true;
  const std::string failure = "couldn't remove everything uid " +
                              std::to_string(outcome.formerOwner) + " left in " +
                              configuration_.mountPoint + ": " + outcome.problem;
  std::optional<std::string> aside = FolderReclaimer::moveAside(parent, name);
  if (!aside) {
    logger_.error(failure + "; nor move it away: " + std::strerror(errno));
    return false;
  }
  logger_.error(failure + "; moved it to " +
                (std::filesystem::path(configuration_.mountPoint).parent_path() / *aside).string());
  return true;
}

void VolumeMounter::logRemoved(const ReclaimOutcome& outcome) const {
  if (outcome.removed == 0) return;
  logger_.info("removed " + std::to_string(outcome.removed) +
               (outcome.removed == 1 ? " entry" : " entries") + " that uid " +
               std::to_string(outcome.formerOwner) + " left in " + configuration_.mountPoint);
}

void VolumeMounter::removeMountPoint() const {
  std::filesystem::path path(configuration_.mountPoint);
  std::variant<FileDescriptor, std::string> parent =
      openTrustedFolder(path.parent_path().string(), /*create=*/false);
  if (auto* folder = std::get_if<FileDescriptor>(&parent)) removeMountPoint(folder->get());
}

std::optional<std::string> VolumeMounter::unmount() const {
  const std::string& mount_point = configuration_.mountPoint;
  logger_.info("unmount");
  if (!isMounted()) {
    removeMountPoint();  // the helper never unmounts another file system
    return std::nullopt;
  }
  RunResult last = runUnmountAttempts();
  if (isMounted()) {
    logger_.info("umount refused (" + resultDetail(last) + "); forcing");
    last = runner_.run(tools_.umount, {"-f", mount_point}, timeouts_.forcedUnmount);
  }
  if (isMounted()) {
    std::string detail = resultDetail(last);
    if (detail.empty()) detail = "the volume is busy";
    std::string message = "Couldn't unmount Quillbox: " + detail + ".";
    logger_.error("unmount failed: " + message);
    return message;
  }
  removeMountPoint();
  return std::nullopt;
}

RunResult VolumeMounter::runUnmountAttempts() const {
  RunResult last;  // status -1, no output, not timed out, until a tool runs
  for (int attempt = 1; attempt <= unmountAttempts; ++attempt) {
    last = runner_.run(tools_.umount, {configuration_.mountPoint}, timeouts_.unmount);
    if (!isMounted()) break;
    if (attempt < unmountAttempts) static_cast<void>(clock_.sleepFor(unmountPause, {}));
  }
  return last;
}

}  // namespace tolvane
