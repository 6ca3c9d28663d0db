// Varnel/platform/base/error_number_text.h
//
// The text of a POSIX error number, as errors of the secret store, the token store and the lock
// file show it.

#ifndef VARNEL_PLATFORM_BASE_ERROR_NUMBER_TEXT_H_
#define VARNEL_PLATFORM_BASE_ERROR_NUMBER_TEXT_H_

#include <string>

namespace varnel {

// The system's English text for the errno `errorNumber` ("Permission denied" for EACCES), or
// "unknown" when it has none. Thread-safe; never depends on the locale.
std::string errorNumberText(int errorNumber);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_ERROR_NUMBER_TEXT_H_
