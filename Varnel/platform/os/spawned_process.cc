#include "Varnel/platform/os/spawned_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

// Debian 12's C library declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace varnel {
namespace {

// The spawn attributes and file actions of one launch, destroyed with it.
class SpawnSetup final {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the errno of the first step that failed.
  int prepare(const ChildStreams& streams) {
    int error = posix_spawn_file_actions_adddup2(&actions_, streams.input, STDIN_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions_, streams.output, 1);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions_, streams.error, 2);
    // Any number above 2 may be passed: it is duplicated after the standard three are in place.
    if (error == 0 && streams.extra >= 0) {
      error = posix_spawn_file_actions_adddup2(&actions_, streams.extra,
                                               SpawnedProcess::extraDescriptor);
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes_, &all);
    // A process group of its own (its id is the child's), so that one signal reaches everything
    // the child starts and does not move elsewhere.
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes_, 0);
    if (error == 0) {
      error = posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return error;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

[[noreturn]] void throwErrno(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

}  // namespace

SpawnedProcess::SpawnedProcess(const std::string& path, const std::vector<std::string>& arguments,
                               const ChildStreams& streams) {
  SpawnSetup setup;
  if (int error = setup.prepare(streams); error != 0) throwErrno(error, path);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int error = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv.data(),
                              environ);
      error != 0) {
    throwErrno(error, path);
  }
  // Until this process reaps it, the child's id cannot be reused, so opening it by id is safe.
  FileDescriptor process(pidfd_open(pid, 0));
  if (!process.valid()) {
    int error = errno;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throwErrno(error, path);
  }
  pid_ = pid;
  process_ = std::move(process);
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::move(other.process_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

SpawnedProcess::~SpawnedProcess() {
  if (pid_ <= 0 || reaped()) return;
  signalGroup(SIGKILL);
  wait();
}

bool SpawnedProcess::hasEnded() const {
  if (reaped()) return true;
  pollfd fd{process_.get(), POLLIN, 0};
  while (true) {
    int ready = poll(&fd, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool SpawnedProcess::signalGroup(int signal) const {
  if (pid_ <= 0 || reaped()) return false;
  return kill(-pid_, signal) == 0;
}

int SpawnedProcess::wait() {
  if (status_) return *status_;
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_.get()), &info,
                WEXITED) != 0) {
    // Only EINTR can happen for a child of this process that nobody else reaps.
    if (errno != EINTR) {
      status_ = -1;
      return *status_;
    }
  }
  status_ = info.si_status;  // the exit status for CLD_EXITED, the signal number otherwise
  return *status_;
}

}  // namespace varnel
