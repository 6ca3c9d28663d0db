// tests/support/file_mode.h
//
// The permission bits of a file system entry, for tests of the modes the library gives its files.

#ifndef TESTS_SUPPORT_FILE_MODE_H_
#define TESTS_SUPPORT_FILE_MODE_H_

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace varnel::testing {

// The permission bits (07777) of `path` itself (a symbolic link is not followed). Throws
// std::system_error when it cannot be examined.
inline mode_t fileMode(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "lstat " + path.string());
  }
  return info.st_mode & 07777;
}

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FILE_MODE_H_
