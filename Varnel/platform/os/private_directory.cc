#include "Varnel/platform/os/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;

[[noreturn]] void throwFolderError(const std::filesystem::path& folder, int error) {
  throw std::filesystem::filesystem_error("cannot create folder", folder,
                                          std::error_code(error, std::generic_category()));
}

bool isFolder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir that treats an existing folder as success; returns the errno of any other failure, 0 on
// success.
int makeFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return 0;
  int error = errno;
  if (error == EEXIST && isFolder(folder)) return 0;
  return error;
}

// Why an existing entry may not be trusted as a folder of the effective user; nothing when it may.
std::optional<std::string> notOwnBecause(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "folder is a symbolic link";
  if (info.st_uid != ::geteuid()) {
    return "folder is owned by uid " + std::to_string(info.st_uid) + ", not by uid " +
           std::to_string(::geteuid());
  }
  return std::nullopt;
}

// Why an existing entry may not be trusted as a private folder; nothing when it may.
std::optional<std::string> notPrivateBecause(const struct stat& info) {
  if (std::optional<std::string> reason = notOwnBecause(info)) return reason;
  if ((info.st_mode & 077) != 0) return "folder is open to group or others";
  return std::nullopt;
}

// Why an existing entry may not be made private and trusted; nothing when it may.
std::optional<std::string> notToBeMadePrivateBecause(const struct stat& info) {
  if (std::optional<std::string> reason = notOwnBecause(info)) return reason;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "folder is open to writing by group or others";
  }
  return std::nullopt;
}

[[noreturn]] void refuse(const std::filesystem::path& folder, const std::string& reason) {
  throw std::filesystem::filesystem_error("refusing " + reason, folder,
                                          std::error_code(EPERM, std::generic_category()));
}

// Makes `folder` (its parent must exist) or checks the one that is there.
void ensurePrivateDirectory(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return;
  int error = errno;
  struct stat info {};
  if (error != EEXIST || ::lstat(folder.c_str(), &info) != 0) throwFolderError(folder, error);
  if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) throwFolderError(folder, EEXIST);
  if (std::optional<std::string> reason = notPrivateBecause(info)) refuse(folder, *reason);
}

}  // namespace

void makeDirectoryPrivate(const std::filesystem::path& folder) {
  struct stat seen {};
  if (::lstat(folder.c_str(), &seen) != 0) {
    if (errno != ENOENT) throwFolderError(folder, errno);
    createPrivateDirectories(folder);
    if (::lstat(folder.c_str(), &seen) != 0) throwFolderError(folder, errno);
  }
  if (!S_ISDIR(seen.st_mode) && !S_ISLNK(seen.st_mode)) throwFolderError(folder, EEXIST);
  if (std::optional<std::string> reason = notToBeMadePrivateBecause(seen)) refuse(folder, *reason);
  // The mode changes on the very folder that was checked, whatever the path names by then.
  FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!opened.valid() || ::fstat(opened.get(), &info) != 0 || info.st_dev != seen.st_dev ||
      info.st_ino != seen.st_ino) {
    refuse(folder, "folder that changed while it was checked");
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(opened.get(), info.st_mode & 0700) != 0) {
    throw std::filesystem::filesystem_error("cannot make folder private", folder,
                                            std::error_code(errno, std::generic_category()));
  }
}

void createPrivateDirectories(const std::filesystem::path& folder) {
  int error = makeFolder(folder);
  if (error == ENOENT) {
    std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
      createPrivateDirectories(parent);
      error = makeFolder(folder);
    }
  }
  if (error != 0) throwFolderError(folder, error);
}

void ensurePrivateDirectories(const std::filesystem::path& folder,
                              const std::filesystem::path& top) {
  std::filesystem::path below = folder.lexically_relative(top);
  if (below.empty() || *below.begin() == "..") {
    ensurePrivateDirectory(folder);
    return;
  }
  std::filesystem::path current = top;
  ensurePrivateDirectory(current);
  for (const std::filesystem::path& component : below) {
    if (component == ".") continue;
    current /= component;
    ensurePrivateDirectory(current);
  }
}

bool isPrivateDirectory(const std::filesystem::path& folder) noexcept {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace varnel
