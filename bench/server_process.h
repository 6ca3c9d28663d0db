// bench/server_process.h
//
// The fake drive server in a process of its own, so that the CPU a benchmark measures (the whole
// process's, every thread of it) is the host's alone; and that CPU.

#ifndef BENCH_SERVER_PROCESS_H_
#define BENCH_SERVER_PROCESS_H_

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "Varnel/platform/base/url.h"

extern char** environ;

namespace varnel::bench {

// The CPU time of the whole process so far, in seconds.
inline double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The program `program` (the fake drive server), started at construction and ended with the
// object; it prints its port on its first line.
class ServerProcess final {
 public:
  explicit ServerProcess(const std::filesystem::path& program) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + path);
    }
    std::string port;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    baseURL_ = Url::parse("http://127.0.0.1:" + port + "/api");
    if (port.empty() || !baseURL_) throw std::runtime_error("the fake drive server did not start");
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const Url& baseURL() const { return *baseURL_; }

  // The fake drive server program of a build, found from a benchmark program's `argv0`.
  static std::filesystem::path programBeside(const char* argv0) {
    return std::filesystem::absolute(argv0).lexically_normal().parent_path().parent_path() /
           "tests/support/fake_drive_server/fake_drive_server";
  }

 private:
  pid_t pid_ = 0;
  std::optional<Url> baseURL_;
};

}  // namespace varnel::bench

#endif  // BENCH_SERVER_PROCESS_H_
