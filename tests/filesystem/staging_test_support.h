// tests/filesystem/staging_test_support.h
//
// What the process holds open, for tests of how staging files open and close their descriptors.

#ifndef TESTS_FILESYSTEM_STAGING_TEST_SUPPORT_H_
#define TESTS_FILESYSTEM_STAGING_TEST_SUPPORT_H_

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace varnel::testing {

// The descriptors of this process open on `file` (as /proc/self/fd shows them).
inline std::vector<int> descriptorsOn(const std::filesystem::path& file) {
  std::vector<int> descriptors;
  std::filesystem::path target = std::filesystem::weakly_canonical(file);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path opened = std::filesystem::read_symlink(entry.path(), error);
    if (!error && opened == target) descriptors.push_back(std::stoi(entry.path().filename()));
  }
  return descriptors;
}

// The open flags of descriptor `fd` of this process, with O_CLOEXEC when it closes on exec (as
// /proc/self/fdinfo shows them); -1 when it is not open.
inline int openFlags(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      return std::stoi(octal, nullptr, 8);
    }
  }
  return -1;
}

}  // namespace varnel::testing

#endif  // TESTS_FILESYSTEM_STAGING_TEST_SUPPORT_H_
