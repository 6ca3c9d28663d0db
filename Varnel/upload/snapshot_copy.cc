#include "Varnel/upload/snapshot_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "Varnel/platform/os/cancellation_error.h"
#include "Varnel/upload/upload_error.h"

namespace varnel {
namespace {

// What a failed open, creation or copy means to the upload.
UploadError uploadErrorOf(const std::system_error& error) {
  // Without shared extents (ext4, tmpfs) the snapshot is a second full copy of the file, which a
  // nearly full disk may not hold although it holds the file itself.
  const int number = error.code().value();
  const std::error_category& category = error.code().category();
  if ((category == std::generic_category() || category == std::system_category()) &&
      (number == ENOSPC || number == EDQUOT)) {
    return UploadError::notEnoughSpace();
  }
  return UploadError::stagingFileMissing();
}

SteppedFileClone openClone(const std::filesystem::path& stagingFile,
                           const std::filesystem::path& snapshot) {
  try {
    return SteppedFileClone(stagingFile, snapshot);
  } catch (const std::system_error& error) {
    throw uploadErrorOf(error);
  }
}

}  // namespace

SnapshotCopy::SnapshotCopy(const std::filesystem::path& stagingFile,
                           const std::filesystem::path& snapshot)
    : clone_(openClone(stagingFile, snapshot)), size_(clone_.size()), snapshot_(snapshot) {
  if (clone_.done()) {
    // Shared extents, or nothing to copy: the snapshot is whole as it was made.
    MutexLock lock(mutex_);
    copied_ = size_;
    whole_ = true;
    return;
  }
  if (size_ <= kStep) {
    // One step copies the whole file: a thread of its own would cost more than the copy, and
    // there would be nothing to overlap with it.
    copy(std::stop_token{});
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) { copy(std::move(stop)); });
}

SnapshotCopy::~SnapshotCopy() = default;  // the thread is stopped and joined first

void SnapshotCopy::waitFor(std::int64_t end, std::stop_token stop) const {
  MutexLock lock(mutex_);
  // The last bytes count only with the check that the staging file stayed as it was.
  const bool ready = changed_.wait(lock, stop, [&]() REQUIRES(mutex_) {
    return failure_ || whole_ || (end < size_ && copied_ >= end);
  });
  if (failure_) std::rethrow_exception(failure_);
  if (!ready) throw CancellationError();
}

void SnapshotCopy::throwIfFailed() const {
  MutexLock lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void SnapshotCopy::copy(std::stop_token stop) {
  try {
    while (!clone_.done()) {
      if (stop.stop_requested()) throw CancellationError();
      const std::int64_t copied = clone_.copyStep(kStep);
      // A write behind the copy would be missing from the snapshot, one ahead of it would be in
      // it: either way the snapshot would mix two states of the file.
      if (clone_.sourceChanged()) throw UploadError::stagingFileChanged();
      MutexLock lock(mutex_);
      copied_ = copied;
      changed_.notify_all();
    }
    MutexLock lock(mutex_);
    whole_ = true;
    changed_.notify_all();
  } catch (const std::system_error& error) {
    fail(std::make_exception_ptr(uploadErrorOf(error)));
  } catch (...) {
    fail(std::current_exception());
  }
}

void SnapshotCopy::fail(std::exception_ptr failure) noexcept {
  {
    MutexLock lock(mutex_);
    failure_ = std::move(failure);
    changed_.notify_all();
  }
  // After the failure is known: a reader that finds the file gone learns why.
  ::unlink(snapshot_.c_str());
}

}  // namespace varnel
