// Varnel/upload/snapshot_copy.h
//
// The making of an upload's snapshot (see uploader.h): the staging file's bytes copied into the
// snapshot file on a thread of its own, so that the session is opened and the first parts are read
// and sent while the rest of a large file is still being copied, instead of after a whole copy.
// A part is read only once the copy has passed its end, and an upload completes only once the
// copy is whole and the staging file was not changed while it ran: a write landing in the middle
// of the copy would give a snapshot that the file never held.
//
// A copy that fails, is stopped or finds the staging file changed removes the snapshot, so that
// no later attempt takes it for whole and no room stays taken on a full disk; a read of the
// snapshot that fails then has the copy's failure as its cause (`throwIfFailed`). A snapshot cut
// off by a killed process stays shorter than its row records.
//
//   SnapshotCopy copy(stagingFile, snapshotFile);
//   createSession(copy.size());
//   copy.waitFor(part.offset + part.length, stop);  // then read the part from the snapshot
//   copy.waitWhole(stop);                            // then complete the upload

#ifndef VARNEL_UPLOAD_SNAPSHOT_COPY_H_
#define VARNEL_UPLOAD_SNAPSHOT_COPY_H_

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/os/file_clone.h"

namespace varnel {

// Thread-safe: any thread may wait while the copy runs on the object's own thread.
class SnapshotCopy final {
 public:
  // The bytes copied at a time: a reader waits for at most this much past the end of its part,
  // and a change of the staging file is looked for after each.
  static constexpr std::int64_t kStep = std::int64_t{8} << 20;

  // Opens `stagingFile` (no link followed) and creates `snapshot` (mode 0600; it must not exist)
  // as cloneFile does, fixes the snapshot's size (the staging file's size now), and starts copying
  // on the object's own thread unless the file system made the clone whole at once; a file of at
  // most one step is copied here, before the constructor returns (its failure is the copy's, as
  // on the thread: thrown by the waits). Throws UploadError::notEnoughSpace when
  // the file system has no room (ENOSPC, EDQUOT) and UploadError::stagingFileMissing for every
  // other failure to open or create.
  SnapshotCopy(const std::filesystem::path& stagingFile, const std::filesystem::path& snapshot);
  // Stops the copy after its current step and joins its thread; a snapshot not yet whole is
  // removed.
  ~SnapshotCopy();

  SnapshotCopy(const SnapshotCopy&) = delete;
  SnapshotCopy& operator=(const SnapshotCopy&) = delete;

  // The size of the whole snapshot.
  std::int64_t size() const { return size_; }

  // Returns once the snapshot holds its first `end` bytes. Throws the copy's failure:
  // UploadError::notEnoughSpace, stagingFileMissing (any other failure to copy),
  // stagingFileChanged (the staging file changed while it was copied); and CancellationError when
  // `stop` is requested first or the copy was stopped.
  void waitFor(std::int64_t end, std::stop_token stop) const;

  // Returns once the snapshot is whole and the staging file did not change while it was copied.
  // Throws as waitFor.
  void waitWhole(std::stop_token stop) const { waitFor(size_, std::move(stop)); }

  // Throws the copy's failure when it has failed; nothing otherwise.
  void throwIfFailed() const;

 private:
  // The copy, step by step, on the thread; decides `failure_` or `whole_`.
  void copy(std::stop_token stop);
  // Records the failure, wakes the waiters and removes the snapshot.
  void fail(std::exception_ptr failure) noexcept;

  SteppedFileClone clone_;  // used by the copy's thread alone once it runs
  const std::int64_t size_;
  const std::filesystem::path snapshot_;

  mutable Mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::int64_t copied_ GUARDED_BY(mutex_) = 0;
  bool whole_ GUARDED_BY(mutex_) = false;  // every byte copied and the staging file unchanged
  std::exception_ptr failure_ GUARDED_BY(mutex_);

  std::jthread thread_;  // declared last: joined before the state it uses goes
};

}  // namespace varnel

#endif  // VARNEL_UPLOAD_SNAPSHOT_COPY_H_
