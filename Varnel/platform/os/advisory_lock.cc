/*
 * Takes exclusive flock locks on a lock file or an open folder. Each acquire function opens a
 * descriptor of its own, locks it through lockFile and moves it into the AdvisoryLock, whose
 * lifetime is then the lock's; a throw on the way closes the descriptor. The lock file stays on
 * disk after release, since deleting it could let two holders lock different files under one name.
 */
#include "Varnel/platform/os/advisory_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace varnel {
namespace {

[[noreturn]] void throwLockError(const char* what, const std::filesystem::path& file, int error) {
  throw std::filesystem::filesystem_error(what, file,
                                          std::error_code(error, std::generic_category()));
}

FileDescriptor openLockFile(const std::filesystem::path& lock_file) {
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and holding the lock
  // on.
  FileDescriptor file(
      ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!file.valid()) throwLockError("cannot open lock file", lock_file, errno);
  return file;
}

// flock, retried when a signal interrupts it. Returns 0 or the errno of the failure.
int lockFile(const FileDescriptor& file, int operation) {
  while (::flock(file.get(), operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

AdvisoryLock AdvisoryLock::acquire(const std::filesystem::path& lock_file) {
  FileDescriptor file = openLockFile(lock_file);
  if (int error = lockFile(file, LOCK_EX); error != 0) {
    throwLockError("cannot lock file", lock_file, error);
  }
  return AdvisoryLock(std::move(file));
}

AdvisoryLock AdvisoryLock::acquireFolder(const FileDescriptor& folder,
                                         const std::filesystem::path& shown) {
  // Opening "." gives a separate open file; a duplicate of the caller's descriptor would share its
  // lock instead of excluding it.
  FileDescriptor own(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) throwLockError("cannot open folder", shown, errno);
  if (int error = lockFile(own, LOCK_EX); error != 0) {
    throwLockError("cannot lock folder", shown, error);
  }
  return AdvisoryLock(std::move(own));
}

std::optional<AdvisoryLock> AdvisoryLock::tryAcquire(const std::filesystem::path& lock_file) {
  FileDescriptor file = openLockFile(lock_file);
  int error = lockFile(file, LOCK_EX | LOCK_NB);
  if (error == EWOULDBLOCK) return std::nullopt;
  if (error != 0) throwLockError("cannot lock file", lock_file, error);
  return AdvisoryLock(std::move(file));
}

}  // namespace varnel
