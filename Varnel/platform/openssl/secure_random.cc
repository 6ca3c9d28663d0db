/*
 * Draws random bytes from RAND_bytes, in pieces when needed, and throws as soon as one piece
 * fails.
 */
#include "Varnel/platform/openssl/secure_random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "Varnel/platform/openssl/crypto_provider_error.h"

namespace varnel {

void fillRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a larger span needs several rounds.
    std::size_t piece = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
      throw CryptoProviderError::fromOpenSsl("secure random");
    }
    out = out.subspan(piece);
  }
}

Bytes randomBytes(std::size_t count) {
  Bytes bytes(count);
  fillRandom(bytes);
  return bytes;
}

}  // namespace varnel
