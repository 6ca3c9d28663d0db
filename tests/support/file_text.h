// tests/support/file_text.h
//
// Reads back a whole file that a test or a program under test wrote.

#ifndef TESTS_SUPPORT_FILE_TEXT_H_
#define TESTS_SUPPORT_FILE_TEXT_H_

#include <filesystem>
#include <string>

namespace varnel::testing {

// The bytes of `file`; empty when it cannot be opened (so a missing file compares as empty).
std::string fileText(const std::filesystem::path& file);

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FILE_TEXT_H_
