// base64URLDecode on arbitrary text: it must never crash, and every text it accepts must be the
// one canonical encoding of the bytes it returns.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "Varnel/crypto/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<varnel::Bytes> decoded = varnel::base64URLDecode(text);
  if (decoded && varnel::base64URLEncode(*decoded) != text) std::abort();
  varnel::Bytes input(data, data + size);
  if (varnel::base64URLDecode(varnel::base64URLEncode(input)) != input) std::abort();
  return 0;
}
