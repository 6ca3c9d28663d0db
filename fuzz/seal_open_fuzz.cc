// Seal::open on arbitrary blobs: the first input byte picks the label, the rest is the blob. It
// must fail only with E2ECryptoError, and a forged blob must never open.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  if (size == 0) return 0;
  static const SymmetricKey key(Bytes(32, 0x42));
  Seal::Label label = Seal::allCases[data[0] % Seal::allCases.size()];
  ByteView blob(data + 1, size - 1);
  try {
    Seal::open(blob, key, label, {});
    std::abort();  // forging a tag is not something a fuzzer should manage
  } catch (const E2ECryptoError&) {
  }
  return 0;
}
