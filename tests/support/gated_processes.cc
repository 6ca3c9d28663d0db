/*
 * Holds child processes on one pipe whose write end stays in this process; release must come
 * before waitAll, which would otherwise block on children still reading.
 */
#include "tests/support/gated_processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace varnel::testing {

std::string testBinary(const std::string& program) {
  const char* folder = std::getenv("QUILLBOX_TEST_BINARY_DIR");
  if (folder == nullptr) throw std::runtime_error("QUILLBOX_TEST_BINARY_DIR is not set");
  return (std::filesystem::path(folder) / program).string();
}

GatedProcesses::GatedProcesses(const std::string& program, int count,
                               const std::vector<std::string>& arguments) {
  int fds[2];
  // Without close-on-exec a child would inherit the write end, and its copy would hold back end of
  // file after release.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  FileDescriptor readEnd(fds[0]);
  startGate_.reset(fds[1]);
  try {
    for (int i = 0; i < count; ++i) {
      children_.push_back(std::make_unique<ChildProcess>(program, arguments, readEnd.get()));
    }
  } catch (...) {
    // A throwing constructor never reaches the destructor, so the children already started are let
    // go and reaped here.
    release();
    waitAll();
    throw;
  }
}

GatedProcesses::~GatedProcesses() {
  release();
  waitAll();
}

void GatedProcesses::release() { startGate_.reset(); }

std::vector<int> GatedProcesses::waitAll() {
  std::vector<int> codes;
  for (const std::unique_ptr<ChildProcess>& child : children_) codes.push_back(child->wait());
  // Emptied so that a later call, such as the destructor's, waits for no child twice.
  children_.clear();
  return codes;
}

}  // namespace varnel::testing
