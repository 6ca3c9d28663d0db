// tests/support/child_process.h
//
// Runs a helper program as a real child process, with the test's environment, for tests that need
// two processes.

#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

// Not thread-safe. A child still running when this is destroyed is killed and reaped.
class ChildProcess final {
 public:
  // Starts `program` with `arguments` (argv[1]...), with `standardInput` as its standard input and
  // `standardOutput` as its standard output when they are not -1 (the caller keeps ownership).
  // Throws std::system_error when it cannot start.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               int standardInput = -1, int standardOutput = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id while it has not been reaped; -1 after.
  pid_t pid() const { return pid_; }

  // Waits for the child to end; returns its exit status, or 128 + the signal that ended it.
  int wait();

  // Waits up to `timeout` for the child to end: what `wait` returns, or absent while it runs on.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);

  // Sends `number` to the child while it has not been reaped.
  void signal(int number);

  // Kills the child with SIGKILL (unless it has ended already) and returns what `wait` returns:
  // 137 when the signal ended it, its exit status when it had ended by itself.
  int kill();

 private:
  pid_t pid_ = -1;  // -1 once reaped
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
