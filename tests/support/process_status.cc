/*
 * Scans the kernel's status text for one process and picks out two fields by their line prefix.
 */
#include "tests/support/process_status.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace varnel::testing {

ProcessStatus processStatus(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  if (!file) throw std::runtime_error("no status of process " + std::to_string(pid));
  ProcessStatus status;
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("Threads:")) status.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) status.residentKiB = std::stoll(line.substr(6));
  }
  // A running process has at least one thread, so zero means the line was not found. A missing
  // VmRSS line is accepted and leaves 0.
  if (status.threads == 0)
    throw std::runtime_error("no thread count of process " + std::to_string(pid));
  return status;
}

}  // namespace varnel::testing
