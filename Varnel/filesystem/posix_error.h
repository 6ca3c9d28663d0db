// Varnel/filesystem/posix_error.h
//
// The POSIX error of the file-system core: a std::system_error in the generic category whose code
// is a Linux <cerrno> number. The core fails with these wherever it fails for a reason of its own
// (a refused name, a failed system call on a staging file), and the errno mapping answers their
// code unchanged.

#ifndef VARNEL_FILESYSTEM_POSIX_ERROR_H_
#define VARNEL_FILESYSTEM_POSIX_ERROR_H_

#include <string>
#include <system_error>

namespace varnel {

// The POSIX error with `code`, or with EIO when `code` is not an error number this system knows
// (0, negative, or beyond the last one). `what` says what failed, for logs.
std::system_error posixError(int code, const std::string& what = {});

// Throws `posixError(code, what)`.
[[noreturn]] void throwPosixError(int code, const std::string& what = {});

// Whether `code` is an error number of this system (E2BIG ... EHWPOISON).
bool isKnownErrorNumber(int code) noexcept;

}  // namespace varnel

#endif  // VARNEL_FILESYSTEM_POSIX_ERROR_H_
