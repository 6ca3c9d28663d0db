/*
 * Makes random keys directly in wiped storage and compares keys without revealing where they
 * differ.
 */
#include "Varnel/platform/openssl/symmetric_key.h"

#include <openssl/crypto.h>

#include "Varnel/platform/openssl/secure_random.h"

namespace varnel {

SymmetricKey SymmetricKey::random(std::size_t byteCount) {
  SecretBytes bytes(byteCount);
  fillRandom(bytes);
  return SymmetricKey(std::move(bytes));
}

bool operator==(const SymmetricKey& a, const SymmetricKey& b) {
  // CRYPTO_memcmp takes one size for both sides, so unequal lengths must return first.
  if (a.bytes_.size() != b.bytes_.size()) return false;
  return a.bytes_.empty() || CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

}  // namespace varnel
