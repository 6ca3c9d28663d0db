#include "tests/support/gated_processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace varnel::testing {

std::string testBinary(const std::string& program) {
  const char* folder = std::getenv("QUILLBOX_TEST_BINARY_DIR");
  if (folder == nullptr) throw std::runtime_error("QUILLBOX_TEST_BINARY_DIR is not set");
  return (std::filesystem::path(folder) / program).string();
}

GatedProcesses::GatedProcesses(const std::string& program, int count,
                               const std::vector<std::string>& arguments) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  FileDescriptor readEnd(fds[0]);
  startGate_.reset(fds[1]);
  std::vector<std::string> argumentStrings = {program};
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
    if (spawned != 0) {
      release();
      waitAll();
      throw std::system_error(spawned, std::generic_category(), "posix_spawn " + program);
    }
    pids_.push_back(pid);
  }
}

GatedProcesses::~GatedProcesses() {
  release();
  waitAll();
}

void GatedProcesses::release() { startGate_.reset(); }

std::vector<int> GatedProcesses::waitAll() {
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

}  // namespace varnel::testing
