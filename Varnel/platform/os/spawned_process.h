// Varnel/platform/os/spawned_process.h
//
// A child process: a program started as a child process without a shell, in a process group of its
// own, with chosen descriptors as its standard streams, and held by a process descriptor (pidfd).
// The child's id, and so its group's, cannot be taken by another process until the child is reaped,
// so signals sent through this type before that can never reach a stranger.

#ifndef VARNEL_PLATFORM_OS_SPAWNED_PROCESS_H_
#define VARNEL_PLATFORM_OS_SPAWNED_PROCESS_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// The descriptors a child starts with. Each is duplicated into the child; the caller keeps its own.
struct ChildStreams {
  int input = -1;   // becomes standard input; REQUIRES: open
  int output = -1;  // becomes standard output; REQUIRES: open
  int error = -1;   // becomes standard error; REQUIRES: open (may equal `output`)
  int extra = -1;   // becomes descriptor SpawnedProcess::extraDescriptor when not -1
};

// One started child. Move-only. Not thread-safe: the owner serialises `signalGroup` against
// `wait` (both may be called from different threads under one lock).
class SpawnedProcess final {
 public:
  // The number that ChildStreams::extra has in the child.
  static constexpr int extraDescriptor = 3;

  // Starts `path` (absolute; not looked up in PATH) with `arguments` as argv[1...], the calling
  // process's environment and working directory, and the descriptors of `streams`. Descriptors of
  // this process that are not close-on-exec are inherited too, so a process that starts children
  // opens all of its own close-on-exec. Every signal starts unblocked and at its default action
  // (also those this process ignores, such as SIGPIPE). The child leads a new process group whose
  // id is its own. Throws std::system_error carrying the errno when it cannot start (a missing
  // program gives ENOENT, one that is not executable EACCES); then no child is left.
  SpawnedProcess(const std::string& path, const std::vector<std::string>& arguments,
                 const ChildStreams& streams);

  // Kills the group and reaps the child when it was not reaped yet, waiting for it to end.
  ~SpawnedProcess();

  SpawnedProcess(SpawnedProcess&& other) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&&) = delete;
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // The child's process id, which is also its process group's id.
  pid_t pid() const noexcept { return pid_; }

  // The process descriptor: readable (POLLIN) once the child has ended, reaped or not.
  int descriptor() const noexcept { return process_.get(); }

  // Whether the child has ended (it may not be reaped yet). Never blocks.
  bool hasEnded() const;

  // Sends `signal` to every process of the child's group (those the child started and did not
  // move to another group or session too). Does nothing once the child is reaped, since the group's
  // id may then belong to someone else; returns whether the signal was sent.
  bool signalGroup(int signal) const;

  // Waits for the child to end, reaps it and returns its exit status, or the number of the signal
  // that ended it. Once reaped, returns the same value again at once.
  int wait();

  // Whether `wait` has reaped the child.
  bool reaped() const noexcept { return status_.has_value(); }

 private:
  pid_t pid_ = -1;
  FileDescriptor process_;
  std::optional<int> status_;  // set once reaped
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_SPAWNED_PROCESS_H_
