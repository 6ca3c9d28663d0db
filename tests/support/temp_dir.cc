/*
 * mkdtemp creates the folder and picks its name, which path_ keeps for the destructor's recursive
 * removal.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace varnel::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "quillbox-test.XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // With an error_code, a failed removal doesn't throw, which would terminate the program here.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace varnel::testing
