// The name policy on arbitrary bytes from the kernel: `validate` fails only with EINVAL or
// ENAMETOOLONG and accepts only names that are UTF-8, within 255 bytes and free of "/" and NUL;
// `isValid` agrees with it; the other rules never fail, and the MIME type ignores the letter case
// of the extension.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "Varnel/filesystem/name_policy.h"
#include "Varnel/platform/icu/unicode.h"

namespace {

bool accepted(std::string_view name) {
  try {
    varnel::NamePolicy::validate(name);
    return true;
  } catch (const std::system_error& error) {
    int code = error.code().value();
    if (error.code().category() != std::generic_category() ||
        (code != EINVAL && code != ENAMETOOLONG)) {
      std::abort();
    }
    return false;
  }
}

std::string asciiUppercased(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  std::string_view name(reinterpret_cast<const char*>(data), size);
  const bool valid = accepted(name);
  if (NamePolicy::isValid(name) != valid) std::abort();
  if (valid) {
    if (name.empty() || name.size() > NamePolicy::maximumNameLength || name == "." ||
        name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || !unicode::isValidUtf8(name)) {
      std::abort();
    }
  }
  NamePolicy::isReserved(name);
  if (name.starts_with("._") && !NamePolicy::isLocalOnly(name)) std::abort();
  if (NamePolicy::mimeType(name) != NamePolicy::mimeType(asciiUppercased(name))) std::abort();
  return 0;
}
