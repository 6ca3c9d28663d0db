/*
 * Admits a name only if its length, the two reserved names and every character pass.
 */
#include "Varnel/platform/base/portable_file_name.h"

#include <algorithm>

namespace varnel {
namespace {

constexpr std::size_t kMaxNameLength = 255;  // NAME_MAX on Linux file systems

bool isPortableCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

bool isPortableFileName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // Both consist of allowed characters, so the character check below would let them through.
  if (name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), isPortableCharacter);
}

}  // namespace varnel
