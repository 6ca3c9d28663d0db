#include "Varnel/filesystem/posix_error.h"

#include <cerrno>
#include <cstring>

namespace varnel {

bool isKnownErrorNumber(int code) noexcept {
  // glibc names every number it knows and answers null for any other.
  return code > 0 && ::strerrorname_np(code) != nullptr;
}

std::system_error posixError(int code, const std::string& what) {
  return std::system_error(isKnownErrorNumber(code) ? code : EIO, std::generic_category(), what);
}

void throwPosixError(int code, const std::string& what) { throw posixError(code, what); }

}  // namespace varnel
