// Name decryption on arbitrary input: NameCipher::decrypt and NameCipher::unpad must fail only
// with E2ECryptoError and return only well-formed UTF-8; a name that pads must seal and open back
// to its NFC form, and its name key must be computable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/name_cipher.h"
#include "Varnel/platform/icu/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  static const SymmetricKey key(Bytes(32, 0x5a));
  ByteView input(data, size);
  try {
    NameCipher::decrypt(input, key);
    std::abort();
  } catch (const E2ECryptoError&) {
  }
  try {
    if (!unicode::isValidUtf8(NameCipher::unpad(input))) std::abort();
  } catch (const E2ECryptoError&) {
  }
  std::string name(reinterpret_cast<const char*>(data), size);
  try {
    Bytes sealed = NameCipher::encrypt(name, key);
    if (NameCipher::decrypt(sealed, key) != unicode::nfc(name)) std::abort();
    NameCipher::nameKey(name);
  } catch (const E2ECryptoError&) {
  }
  return 0;
}
