// tests/platform/helper_processes.h
//
// Starts several copies of the platform tests' helper program ("database_test_helper", built
// next to the tests) so that they begin their work at the same moment: each waits for the end of
// its standard input, and `release` closes the write end that they all share.

#ifndef TESTS_PLATFORM_HELPER_PROCESSES_H_
#define TESTS_PLATFORM_HELPER_PROCESSES_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Varnel/platform/file_descriptor.h"

extern char** environ;

namespace varnel::testing {

class HelperProcesses final {
 public:
  // Starts `count` helpers, each with `arguments` (after the program name). Throws on failure.
  HelperProcesses(int count, const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    FileDescriptor readEnd(fds[0]);
    startGate_.reset(fds[1]);
    std::vector<std::string> argumentStrings = {helperPath()};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentStrings) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (int i = 0; i < count; ++i) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
      pid_t pid = 0;
      int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (spawned != 0) throw std::system_error(spawned, std::generic_category(), argv[0]);
      pids_.push_back(pid);
    }
  }

  ~HelperProcesses() {
    release();
    waitAll();
  }

  HelperProcesses(const HelperProcesses&) = delete;
  HelperProcesses& operator=(const HelperProcesses&) = delete;

  // Lets every helper start its work.
  void release() { startGate_.reset(); }

  // Waits for every helper and returns their exit codes (-1 for a helper ended by a signal).
  std::vector<int> waitAll() {
    std::vector<int> codes;
    for (pid_t pid : pids_) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    pids_.clear();
    return codes;
  }

 private:
  static std::string helperPath() {
    const char* folder = std::getenv("QUILLBOX_TEST_BINARY_DIR");
    if (folder == nullptr) throw std::runtime_error("QUILLBOX_TEST_BINARY_DIR is not set");
    return (std::filesystem::path(folder) / "database_test_helper").string();
  }

  FileDescriptor startGate_;
  std::vector<pid_t> pids_;
};

}  // namespace varnel::testing

#endif  // TESTS_PLATFORM_HELPER_PROCESSES_H_
