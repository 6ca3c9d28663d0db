// Varnel/platform/openssl/symmetric_key.h
//
// Symmetric keys: raw key bytes of any length, kept in storage that is wiped when the key is
// destroyed. Keys compare in constant time and never print themselves.

#ifndef VARNEL_PLATFORM_OPENSSL_SYMMETRIC_KEY_H_
#define VARNEL_PLATFORM_OPENSSL_SYMMETRIC_KEY_H_

#include <cstddef>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/secret_bytes.h"

namespace varnel {

// A value type: copyable (each copy wipes its own storage), comparable. Thread-compatible.
class SymmetricKey final {
 public:
  // A key made of a copy of `bytes`. Any length is accepted; users check the size they need.
  explicit SymmetricKey(ByteView bytes) : bytes_(toSecret(bytes)) {}
  explicit SymmetricKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}

  // A new key of `byteCount` bytes from the secure random source (32 bytes: a 256-bit key).
  // Throws CryptoProviderError when the random source fails.
  static SymmetricKey random(std::size_t byteCount = 32);

  // The raw key bytes; valid while this key lives.
  ByteView bytes() const { return bytes_; }
  std::size_t byteCount() const { return bytes_.size(); }
  std::size_t bitCount() const { return bytes_.size() * 8; }

  // Equal when the bytes are equal; the comparison takes the same time wherever they differ.
  friend bool operator==(const SymmetricKey& a, const SymmetricKey& b);

 private:
  SecretBytes bytes_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OPENSSL_SYMMETRIC_KEY_H_
