// tests/workload/work_cleaner.h
//
// What the workload's program leaves when it does not end by itself (Ctrl-C, a TERM, a kill): no
// host, no mount, no folder. A seed's folder holds the test account's recovery key and keys, and
// its host serves a mount in it; the program's own clean-up runs only when it returns. So a
// process of its own, a shell started with the program's end of a pipe as its input, is told
// which folder a seed uses; when the pipe closes while a seed still used one (the program is
// gone), it kills every process whose command line names the folder (the host and its
// commands), takes away the mounts below it and removes it. Not thread-safe.

#ifndef TESTS_WORKLOAD_WORK_CLEANER_H_
#define TESTS_WORKLOAD_WORK_CLEANER_H_

#include <filesystem>
#include <optional>

#include "Varnel/platform/base/file_descriptor.h"
#include "tests/support/child_process.h"

namespace varnel::testing {

class WorkCleaner final {
 public:
  // Starts the cleaning process. Throws std::system_error when it cannot.
  WorkCleaner();
  // The program goes on or ends by itself: the cleaning process goes, with nothing to clean.
  ~WorkCleaner();
  WorkCleaner(const WorkCleaner&) = delete;
  WorkCleaner& operator=(const WorkCleaner&) = delete;

  // A seed uses `folder` (an absolute path without a line end) from now on; should the program
  // be gone before `left`, the folder's processes and mounts go, and the folder too unless
  // `keep`.
  void entered(const std::filesystem::path& folder, bool keep);
  // The seed cleaned up after itself.
  void left();

 private:
  void tell(const std::string& line);

  FileDescriptor writeEnd_;
  std::optional<ChildProcess> cleaner_;
};

}  // namespace varnel::testing

#endif  // TESTS_WORKLOAD_WORK_CLEANER_H_
