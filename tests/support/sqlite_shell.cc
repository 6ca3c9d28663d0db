#include "tests/support/sqlite_shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"

extern char** environ;

namespace varnel::testing {
namespace {

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

std::string readAll(int fd) {
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return text;
    }
  }
}

}  // namespace

std::string sqliteShell(const std::filesystem::path& database, const std::string& sql) {
  Pipe output = makePipe();
  Pipe errors = makePipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.write.get(), STDERR_FILENO);
  // The busy time-out lets the shell wait, as the library does, while a process under test
  // holds the write lock for a moment, instead of failing at once with "database is locked".
  std::vector<std::string> arguments = {"sqlite3",        "-batch",          "-bail", "-cmd",
                                        ".timeout 10000", "-noheader",       "-list", "-nullvalue",
                                        "NULL",           database.string(), sql};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "spawn sqlite3");
  output.write.reset();
  errors.write.reset();
  // The shell's outputs are small, so reading one pipe to its end before the other cannot stall.
  std::string printed = readAll(output.read.get());
  std::string errorText = readAll(errors.read.get());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("sqlite3 failed: " + errorText);
  }
  if (!printed.empty() && printed.back() == '\n') printed.pop_back();
  return printed;
}

}  // namespace varnel::testing
