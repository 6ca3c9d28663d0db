/*
 * Starts a program with posix_spawn and tracks it by process id until it is reaped. pid_ is the
 * state the methods share: once waitpid has collected the child it becomes -1, and from then on
 * nothing is signalled or waited for, since the system may give the number to another process.
 */
#include "tests/support/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace varnel::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           int standardInput, int standardOutput) {
  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  // These pointers lead into argv_storage, which must be complete before they are taken and must
  // outlive the spawn.
  std::vector<char*> argv;
  for (std::string& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (standardInput >= 0) posix_spawn_file_actions_adddup2(&actions, standardInput, STDIN_FILENO);
  if (standardOutput >= 0) {
    posix_spawn_file_actions_adddup2(&actions, standardOutput, STDOUT_FILENO);
  }
  // posix_spawn returns the error number instead of setting errno.
  int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    throw std::system_error(error, std::generic_category(), "posix_spawn " + program);
  }
}

ChildProcess::~ChildProcess() { kill(); }

int ChildProcess::kill() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGKILL);
  return wait();
}

namespace {

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL is 9, so a killed child gives 128 + 9 = 137.
  return 128 + WTERMSIG(status);
}

}  // namespace

int ChildProcess::wait() {
  if (pid_ < 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  pid_ = -1;
  return statusOf(status);
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      pid_ = -1;
      return statusOf(status);
    }
    if (ended < 0 && errno != EINTR) return -1;
    // Checked after the poll, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal(int number) {
  if (pid_ >= 0) ::kill(pid_, number);
}

}  // namespace varnel::testing
