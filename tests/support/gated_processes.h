// tests/support/gated_processes.h
//
// Starts several copies of a helper program so that they begin their work at the same moment:
// each waits for the end of its standard input (it reads until EOF), and `release` closes the
// write end that they all share. For tests of several processes using one file at once.

#ifndef TESTS_SUPPORT_GATED_PROCESSES_H_
#define TESTS_SUPPORT_GATED_PROCESSES_H_

#include <memory>
#include <string>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"
#include "tests/support/child_process.h"

namespace varnel::testing {

// The path of `program` in the test binary folder of the running suite (QUILLBOX_TEST_BINARY_DIR,
// which the suites' CMake set-up gives every test). Throws std::runtime_error when it is not set.
std::string testBinary(const std::string& program);

// Not thread-safe. Destruction releases the children and waits for them.
class GatedProcesses final {
 public:
  // Starts `count` copies of `program`, each with `arguments` (argv[1]...). Throws
  // std::system_error when one cannot start (those already started are released and reaped).
  GatedProcesses(const std::string& program, int count, const std::vector<std::string>& arguments);
  ~GatedProcesses();

  GatedProcesses(const GatedProcesses&) = delete;
  GatedProcesses& operator=(const GatedProcesses&) = delete;

  // Lets every copy start its work.
  void release();

  // Waits for every copy and returns their exit codes (128 + the signal for one ended by a signal).
  std::vector<int> waitAll();

 private:
  FileDescriptor startGate_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_GATED_PROCESSES_H_
