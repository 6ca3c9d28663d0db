#include "Varnel/platform/os/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "Varnel/platform/base/error_number_text.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/base/portable_file_name.h"
#include "Varnel/platform/os/advisory_lock.h"
#include "Varnel/platform/os/atomic_file.h"
#include "Varnel/platform/os/private_directory.h"

namespace varnel {
namespace {

[[noreturn]] void fail(int error_number) { throw SecretStoreError(error_number); }

std::string fileName(const SecretItem& item) {
  if (!isPortableFileName(item.service) || !isPortableFileName(item.account)) fail(EINVAL);
  return item.service + "@" + item.account;
}

// Whether `info` describes something of ours that nobody else can reach.
bool isPrivate(const struct stat& info) {
  return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The folder, opened after checking that it is private; none when it does not exist.
std::optional<FileDescriptor> openFolder(const std::filesystem::path& folder) {
  FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) {
    if (errno == ENOENT) return std::nullopt;
    // O_NOFOLLOW with O_DIRECTORY reports a symbolic link as ENOTDIR on some kernels.
    if (errno == ENOTDIR) {
      struct stat info {};
      if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) fail(ELOOP);
    }
    fail(errno);
  }
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) fail(errno);
  if (!isPrivate(info)) fail(EACCES);
  return opened;
}

// Refuses an existing entry `name` that is not a private regular file; returns whether it exists.
bool checkExistingItem(const FileDescriptor& folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fail(errno);
  }
  if (S_ISLNK(info.st_mode)) fail(ELOOP);
  if (!S_ISREG(info.st_mode) || !isPrivate(info)) fail(EACCES);
  return true;
}

// Holds the store's lock, taken on its checked folder: saves and removals of every item, in every
// process, run one at a time, so that a sweep never takes the temporary file of a running save.
AdvisoryLock lockFolder(const FileDescriptor& folder, const std::filesystem::path& shown) {
  try {
    return AdvisoryLock::acquireFolder(folder, shown);
  } catch (const std::filesystem::filesystem_error& error) {
    fail(error.code().value());
  }
}

Bytes readAll(const FileDescriptor& file) {
  Bytes data;
  std::uint8_t buffer[4096];
  while (true) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail(errno);
    if (count == 0) return data;
    data.insert(data.end(), buffer, buffer + count);
  }
}

}  // namespace

SecretStoreError::SecretStoreError(int errorNumber)
    : errorNumber_(errorNumber),
      description_("Secret store error " + std::to_string(errorNumber) + ": " +
                   errorNumberText(errorNumber)) {}

FileSecretStore::FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool FileSecretStore::Identity::matches(const struct stat& info) const {
  return device == info.st_dev && inode == info.st_ino && size == info.st_size &&
         modified.tv_sec == info.st_mtim.tv_sec && modified.tv_nsec == info.st_mtim.tv_nsec &&
         changed.tv_sec == info.st_ctim.tv_sec && changed.tv_nsec == info.st_ctim.tv_nsec;
}

FileSecretStore::Identity FileSecretStore::Identity::of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

std::optional<Bytes> FileSecretStore::cached(const std::string& name) const {
  // Two looks at names, no file opened: the folder still private, the item still the very file
  // read before. A save anywhere puts a new file in the item's place, which never matches.
  struct stat folderInfo {};
  if (::lstat(folder_.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode) ||
      !isPrivate(folderInfo)) {
    return std::nullopt;
  }
  struct stat info {};
  if (::lstat((folder_ / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !isPrivate(info)) {
    return std::nullopt;
  }
  MutexLock lock(cacheMutex_);
  auto found = cache_.find(name);
  if (found == cache_.end() || !found->second.identity.matches(info)) return std::nullopt;
  return found->second.data;
}

std::optional<Bytes> FileSecretStore::load(const SecretItem& item) const {
  std::string name = fileName(item);
  if (std::optional<Bytes> data = cached(name)) return data;
  // Whatever the item is now, the old data is no answer any more.
  forget(name);
  std::optional<FileDescriptor> folder = openFolder(folder_);
  if (!folder) return std::nullopt;
  // O_NONBLOCK keeps a FIFO planted in the item's place from stalling the open.
  FileDescriptor file(::openat(folder->get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail(errno);
  if (!S_ISREG(info.st_mode) || !isPrivate(info)) fail(EACCES);
  Bytes data = readAll(file);
  MutexLock lock(cacheMutex_);
  cache_.insert_or_assign(name, Cached{Identity::of(info), data});
  return data;
}

void FileSecretStore::save(const SecretItem& item, ByteView data) const {
  std::string name = fileName(item);
  std::optional<FileDescriptor> folder = openFolder(folder_);
  if (!folder) {
    try {
      createPrivateDirectories(folder_);
    } catch (const std::filesystem::filesystem_error& error) {
      fail(error.code().value());
    }
    folder = openFolder(folder_);
    if (!folder) fail(ENOENT);
  }
  AdvisoryLock lock = lockFolder(*folder, folder_);
  // Saves killed before their rename left their temporary files, each holding a secret.
  removeStaleTemporaryFiles(*folder, name);
  checkExistingItem(*folder, name);
  try {
    replaceFileAtomically(
        *folder, name, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  } catch (const std::filesystem::filesystem_error& error) {
    fail(error.code().value());
  }
}

void FileSecretStore::forget(const std::string& name) const {
  MutexLock lock(cacheMutex_);
  cache_.erase(name);
}

void FileSecretStore::remove(const SecretItem& item) const {
  std::string name = fileName(item);
  forget(name);
  std::optional<FileDescriptor> folder = openFolder(folder_);
  if (!folder) return;
  AdvisoryLock lock = lockFolder(*folder, folder_);
  removeStaleTemporaryFiles(*folder, name);
  if (checkExistingItem(*folder, name) && ::unlinkat(folder->get(), name.c_str(), 0) != 0 &&
      errno != ENOENT) {
    fail(errno);
  }
  if (::fsync(folder->get()) != 0) fail(errno);
}

}  // namespace varnel
