// tests/support/process_status.h
//
// What the kernel says of a running process (/proc/<pid>/status): how many threads it has and how
// much memory it holds, for tests that show that a service leaves no thread behind and that a
// long-running process stays flat.

#ifndef TESTS_SUPPORT_PROCESS_STATUS_H_
#define TESTS_SUPPORT_PROCESS_STATUS_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

namespace varnel::testing {

struct ProcessStatus {
  int threads = 0;               // "Threads"
  std::int64_t residentKiB = 0;  // "VmRSS"
};

// The status of process `pid` (this process by default). Throws std::runtime_error when it cannot
// be read (the process is gone).
ProcessStatus processStatus(pid_t pid = ::getpid());

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_PROCESS_STATUS_H_
