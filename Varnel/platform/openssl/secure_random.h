// Varnel/platform/openssl/secure_random.h
//
// Secure random bytes, from OpenSSL's DRBG over the kernel's generator. Safe to call from any
// thread.

#ifndef VARNEL_PLATFORM_OPENSSL_SECURE_RANDOM_H_
#define VARNEL_PLATFORM_OPENSSL_SECURE_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "Varnel/platform/base/bytes.h"

namespace varnel {

// Fills `out` with secure random bytes. Throws CryptoProviderError when the source fails.
void fillRandom(std::span<std::uint8_t> out);

// Returns `count` secure random bytes. Throws CryptoProviderError when the source fails.
Bytes randomBytes(std::size_t count);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OPENSSL_SECURE_RANDOM_H_
