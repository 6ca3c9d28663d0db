// RecoveryKey::parse on arbitrary text: it must fail only with E2ECryptoError, and every key it
// accepts must display as a text that parses back to the same key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/recovery_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  try {
    RecoveryKey key =
        RecoveryKey::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!(RecoveryKey::parse(key.displayString()) == key)) std::abort();
  } catch (const E2ECryptoError&) {
  }
  return 0;
}
