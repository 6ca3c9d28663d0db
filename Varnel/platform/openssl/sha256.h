// Varnel/platform/openssl/sha256.h
//
// SHA-256, one-shot and incremental, and HMAC-SHA256 (RFC 2104), over OpenSSL's EVP interface.

#ifndef VARNEL_PLATFORM_OPENSSL_SHA256_H_
#define VARNEL_PLATFORM_OPENSSL_SHA256_H_

#include <cstddef>
#include <memory>

#include "Varnel/platform/base/bytes.h"

namespace varnel {

// Incremental SHA-256. Not thread-safe; move-only.
class Sha256 final {
 public:
  static constexpr std::size_t digestLength = 32;

  // Throws CryptoProviderError when the provider fails.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // Feeds `data` into the digest.
  Sha256& update(ByteView data);

  // Returns the 32-byte digest of everything fed so far. The hasher may not be used afterwards.
  Bytes finish();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// SHA-256 of `data` (32 bytes).
Bytes sha256(ByteView data);

// HMAC-SHA256 of `data` under `key` (32 bytes). Any key length is allowed, the empty key too.
// Throws CryptoProviderError when the provider fails.
Bytes hmacSha256(ByteView key, ByteView data);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OPENSSL_SHA256_H_
