#include "Varnel/filesystem/staging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "Varnel/filesystem/file_times.h"
#include "Varnel/filesystem/posix_error.h"
#include "Varnel/platform/base/mutex.h"

namespace varnel {
namespace {

constexpr std::int64_t kMaximumOffset = std::numeric_limits<std::int64_t>::max();

// Reads up to this many bytes without first asking how much the file holds; a longer request is
// cut to the file's size first, so an absurd length never becomes an absurd allocation.
constexpr std::int64_t kUncheckedReadLength = 1 << 20;

// How often an open with create tries again when the file vanishes between the exclusive create
// (which found it) and the plain open (which no longer does).
constexpr int kOpenAttempts = 100;

[[noreturn]] void throwErrno(const char* call, const std::filesystem::path& path) {
  throwPosixError(errno, std::string(call) + " " + path.string());
}

// Runs `call` until it ends for another reason than an interrupting signal.
template <typename Call>
auto retryingInterrupts(const Call& call) {
  while (true) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Calls `transfer(done)` with the count of bytes moved so far until all `total` are moved or it
// moves none (the end of the file); returns the count moved. Short transfers carry on where they
// stopped; a failure throws the POSIX error of `call`.
template <typename Transfer>
std::size_t transferAll(std::size_t total, const char* call, const std::filesystem::path& path,
                        const Transfer& transfer) {
  std::size_t done = 0;
  while (done < total) {
    ssize_t count = retryingInterrupts([&] { return transfer(done); });
    if (count < 0) throwErrno(call, path);
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return done;
}

void checkReadRange(std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length > kMaximumOffset - offset) {
    throwPosixError(EINVAL, "read range outside the file offsets");
  }
}

int openFile(const std::filesystem::path& path, int flags) {
  return retryingInterrupts([&] { return ::open(path.c_str(), flags, 0600); });
}

// Opens an existing file or makes a new one with mode 0600 (set after the create, so the umask
// cannot narrow it). An exclusive create first, so that only a file this call made is chmod-ed
// and an existing one stays as it is.
FileDescriptor openCreating(const std::filesystem::path& path, int flags) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    FileDescriptor created(openFile(path, flags | O_CREAT | O_EXCL));
    if (created.valid()) {
      if (::fchmod(created.get(), 0600) != 0) throwErrno("fchmod", path);
      return created;
    }
    // EEXIST also stands for a symbolic link, which the open below refuses with ELOOP.
    if (errno != EEXIST) throwErrno("open", path);
    FileDescriptor existing(openFile(path, flags));
    if (existing.valid()) return existing;
    if (errno != ENOENT) throwErrno("open", path);
  }
  throwErrno("open", path);
}

}  // namespace

std::shared_ptr<StagingFile> StagingFile::open(const std::filesystem::path& path, bool create) {
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor descriptor;
  if (create) {
    descriptor = openCreating(path, flags);
  } else {
    descriptor.reset(openFile(path, flags));
    if (!descriptor.valid()) throwErrno("open", path);
  }
  return std::shared_ptr<StagingFile>(new StagingFile(path, std::move(descriptor)));
}

StagingFile::StagingFile(std::filesystem::path path, FileDescriptor descriptor)
    : path_(std::move(path)),
      descriptor_(std::make_shared<const FileDescriptor>(std::move(descriptor))) {}

StagingFile::SharedDescriptor StagingFile::descriptor() const {
  MutexLock lock(mutex_);
  if (descriptor_ == nullptr) throwPosixError(EBADF, "staging file closed: " + path_.string());
  return descriptor_;
}

Bytes StagingFile::read(std::int64_t offset, std::int64_t length) const {
  if (length <= 0) return {};
  checkReadRange(offset, length);
  if (length > kUncheckedReadLength) {
    std::int64_t size = static_cast<std::int64_t>(this->size());
    length = std::min(length, std::max<std::int64_t>(size - offset, 0));
  }
  Bytes buffer(static_cast<std::size_t>(length));
  buffer.resize(readInto(offset, buffer));
  return buffer;
}

std::size_t StagingFile::readInto(std::int64_t offset, std::span<std::uint8_t> out) const {
  if (out.empty()) return 0;
  checkReadRange(offset, static_cast<std::int64_t>(out.size()));
  SharedDescriptor held = descriptor();
  return transferAll(out.size(), "pread", path_, [&](std::size_t done) {
    return ::pread(held->get(), out.data() + done, out.size() - done,
                   static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
  });
}

void StagingFile::write(ByteView data, std::int64_t offset) const {
  if (offset < 0 || data.size() > static_cast<std::uint64_t>(kMaximumOffset - offset)) {
    throwPosixError(EINVAL, "write range outside the file offsets");
  }
  if (data.empty()) return;
  SharedDescriptor held = descriptor();
  std::size_t written = transferAll(data.size(), "pwrite", path_, [&](std::size_t done) {
    return ::pwrite(held->get(), data.data() + done, data.size() - done,
                    static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
  });
  // A regular file never takes nothing of a non-empty write; should one, trying again would
  // never end.
  if (written < data.size()) throwPosixError(EIO, "pwrite took no bytes: " + path_.string());
}

std::uint64_t StagingFile::size() const {
  SharedDescriptor held = descriptor();
  struct stat status {};
  if (::fstat(held->get(), &status) != 0) throwErrno("fstat", path_);
  return status.st_size < 0 ? 0 : static_cast<std::uint64_t>(status.st_size);
}

void StagingFile::truncate(std::uint64_t size) const {
  if (size > static_cast<std::uint64_t>(kMaximumOffset)) {
    throwPosixError(EFBIG, "size beyond the largest file");
  }
  SharedDescriptor held = descriptor();
  if (retryingInterrupts([&] { return ::ftruncate(held->get(), static_cast<off_t>(size)); }) != 0) {
    throwErrno("ftruncate", path_);
  }
}

void StagingFile::setTimes(Date time) const {
  const timespec stamp = makeTimespec(time);
  const timespec times[2] = {stamp, stamp};
  SharedDescriptor held = descriptor();
  if (::futimens(held->get(), times) != 0) throwErrno("futimens", path_);
}

void StagingFile::sync() const {
  SharedDescriptor held = descriptor();
  if (retryingInterrupts([&] { return ::fsync(held->get()); }) != 0) throwErrno("fsync", path_);
}

void StagingFile::close() noexcept {
  SharedDescriptor last;
  {
    MutexLock lock(mutex_);
    last = std::move(descriptor_);
  }
  // `last` closes the descriptor here unless a running call still holds it.
}

bool StagingFile::isOpen() const {
  MutexLock lock(mutex_);
  return descriptor_ != nullptr;
}

}  // namespace varnel
