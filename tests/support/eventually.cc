/*
 * Polls a condition against a steady clock, and writes shell scripts that tests can run.
 */
#include "tests/support/eventually.h"

#include <fstream>
#include <thread>

namespace varnel::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Checked after the condition, so a zero timeout still tests it once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void writeScript(const std::filesystem::path& path, const std::string& body) {
  {
    // The inner scope flushes and closes the file before anyone runs it.
    std::ofstream file(path, std::ios::trunc);
    file << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace varnel::testing
