#include "Tolvane/volume_mounter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "Varnel/platform/base/file_descriptor.h"

namespace tolvane {
namespace {

using varnel::FileDescriptor;
using State = varnel::DriveMount::State;

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// Whether the folder open at `folder` has no entries; a listing that fails counts as empty.
bool isEmptyFolder(const FileDescriptor& folder) {
  FileDescriptor listing_fd(fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing_fd.valid()) return true;
  Directory listing(fdopendir(listing_fd.get()));
  if (!listing) return true;
  listing_fd.release();  // now owned by `listing`
  while (const dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return false;
  }
  return true;
}

// Opens `name` inside `parent` as a folder, never through a symbolic link.
FileDescriptor openFolderAt(const FileDescriptor& parent, const std::string& name) {
  return FileDescriptor(
      openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

std::optional<uid_t> VolumeMounter::mountPointOwner() const {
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

std::optional<std::string> VolumeMounter::mountSteps(std::uint32_t uid, std::uint32_t gid) const {
  const std::string& mount_point = configuration_.mountPoint;
  State state = varnel::DriveMount::state(mount_point);
  if (state == State::mounted()) return std::nullopt;
  if (state.kind() == State::Case::other) {
    return "Another volume (" + state.fileSystemType() + ") is mounted at " + mount_point +
           ". Eject it and try again.";
  }
  if (auto failure = createSourceFolder()) return failure;
  if (auto failure = prepareMountPoint(uid, gid)) return failure;

  RunResult last = runMountTools(uid, gid);
  if (isMounted()) {
    // There is no indexing service to switch off on this platform.
    logger_.info("mounted at " + mount_point);
    return std::nullopt;
  }
  rmdir(mount_point.c_str());  // removes only an empty folder
  std::string detail = resultText(last);
  if (detail.empty()) detail = "unknown error";
  return "Couldn't mount Quillbox: " + detail +
         ". Make sure the Quillbox file system is installed.";
}

RunResult VolumeMounter::runMountTools(std::uint32_t uid, std::uint32_t gid) const {
  const std::string& mount_point = configuration_.mountPoint;
  varnel::DriveMount::Command as_user = varnel::DriveMount::userMountCommand(
      uid, gid, configuration_.source, mount_point, tools_.setpriv, tools_.mount);
  RunResult last = runner_.run(as_user.executable, as_user.arguments, timeouts_.userMount);
  if ((last.status != 0 || last.timedOut) && !isMounted()) {
    logger_.info("mount as user failed (" + resultText(last) + "); retrying as root");
    last = runner_.run(
        tools_.mount,
        varnel::DriveMount::mountArguments(uid, gid, configuration_.source, mount_point),
        timeouts_.rootMount);
  }
  return last;
}

std::optional<std::string> VolumeMounter::createSourceFolder() const {
  const std::string& source = configuration_.source;
  std::filesystem::path prefix = "/";
  for (const std::filesystem::path& part : std::filesystem::path(source).relative_path()) {
    prefix /= part;
    if (mkdir(prefix.c_str(), 0755) == 0) {
      chmod(prefix.c_str(), 0755);  // whatever the process's umask
      continue;
    }
    int error = errno;
    struct stat status {};
    if (error == EEXIST && stat(prefix.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    if (error == EEXIST) error = ENOTDIR;
    return "Couldn't create " + source + ": " + std::strerror(error);
  }
  return std::nullopt;
}

std::optional<std::string> VolumeMounter::prepareMountPoint(std::uint32_t uid,
                                                            std::uint32_t gid) const {
  const std::string& mount_point = configuration_.mountPoint;
  std::filesystem::path path(mount_point);
  std::string parent_path = path.parent_path().string();
  std::string name = path.filename().string();
  auto couldNotCreate = [&](int error) {
    return "Couldn't create " + mount_point + ": " + std::strerror(error);
  };
  const std::string not_an_empty_folder =
      mount_point + " already exists and isn't an empty folder.";

  // Nobody but root may change the parent, so the entry checked here is the one mounted on.
  FileDescriptor parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return couldNotCreate(errno);
  struct stat parent_status {};
  if (fstat(parent.get(), &parent_status) != 0) return couldNotCreate(errno);
  if (parent_status.st_uid != 0 || (parent_status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "Couldn't create " + mount_point + ": " + parent_path +
           " must belong to root and be writable by no one else";
  }

  FileDescriptor folder = openFolderAt(parent, name);
  if (!folder.valid()) {
    if (errno != ENOENT) return not_an_empty_folder;  // a symbolic link, a file, ...
    if (mkdirat(parent.get(), name.c_str(), 0755) != 0) return couldNotCreate(errno);
    folder = openFolderAt(parent, name);
    if (!folder.valid()) return couldNotCreate(errno);
  } else if (!isEmptyFolder(folder)) {
    return not_an_empty_folder;
  }
  if (fchown(folder.get(), uid, gid) != 0) {
    return "Couldn't hand " + mount_point + " to the user: " + std::strerror(errno);
  }
  return std::nullopt;
}

std::optional<std::string> VolumeMounter::unmount() const {
  const std::string& mount_point = configuration_.mountPoint;
  logger_.info("unmount");
  if (!isMounted()) {
    rmdir(mount_point.c_str());  // the helper never unmounts another file system
    return std::nullopt;
  }
  RunResult last = runUnmountAttempts();
  if (isMounted()) {
    logger_.info("umount refused (" + resultText(last) + "); forcing");
    last = runner_.run(tools_.umount, {"-f", mount_point}, timeouts_.forcedUnmount);
  }
  if (isMounted()) {
    std::string detail = resultText(last);
    if (detail.empty()) detail = "the volume is busy";
    std::string message = "Couldn't unmount Quillbox: " + detail + ".";
    logger_.error("unmount failed: " + message);
    return message;
  }
  rmdir(mount_point.c_str());
  return std::nullopt;
}

RunResult VolumeMounter::runUnmountAttempts() const {
  RunResult last;  // status -1, no output, not timed out, until a tool runs
  for (int attempt = 1; attempt <= unmountAttempts; ++attempt) {
    last = runner_.run(tools_.umount, {configuration_.mountPoint}, timeouts_.unmount);
    if (!isMounted()) break;
    if (attempt < unmountAttempts) clock_.sleepFor(unmountPause, {});
  }
  return last;
}

}  // namespace tolvane
