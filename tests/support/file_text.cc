/*
 * Reads through stream-buffer iterators in binary mode, so whitespace and line endings come back
 * unchanged.
 */
#include "tests/support/file_text.h"

#include <fstream>
#include <iterator>

namespace varnel::testing {

std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace varnel::testing
