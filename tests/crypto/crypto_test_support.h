// tests/crypto/crypto_test_support.h
//
// Fixed inputs shared by the crypto tests. The expected bytes in the tests were computed for
// these inputs by a separate implementation of the formats.

#ifndef TESTS_CRYPTO_CRYPTO_TEST_SUPPORT_H_
#define TESTS_CRYPTO_CRYPTO_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/p256.h"
#include "Varnel/platform/openssl/symmetric_key.h"
#include "tests/support/hex.h"

namespace varnel::testing {

// Bytes first, first + 1, ... (mod 256).
inline Bytes byteRun(std::size_t count, std::uint8_t first) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

inline const SymmetricKey& fixedMasterKey() {
  static const SymmetricKey key(byteRun(32, 0x00));
  return key;
}
inline const SymmetricKey& fixedFileKey() {
  static const SymmetricKey key(byteRun(32, 0x40));
  return key;
}
inline Bytes fixedNonce() { return byteRun(12, 0xa0); }
inline constexpr const char* kFixedObjectId = "0123456789abcdef01234567";
inline constexpr const char* kOtherObjectId = "0123456789abcdef01234568";

// The P-256 key whose scalar is the 32 bytes first, first + 1, ...
inline P256PrivateKey fixedP256Key(std::uint8_t first) {
  return *P256PrivateKey::fromRawRepresentation(byteRun(32, first));
}

// A copy of the X9.63 public key of `key`.
inline Bytes publicBytes(const KeyAgreementPrivateKey& key) {
  ByteView x963 = key.publicKey().x963Representation();
  return Bytes(x963.begin(), x963.end());
}

// Plaintext of `size` bytes where byte i is (31 i + 7) mod 256.
inline Bytes patternedPlaintext(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

// Runs `action` and returns the E2ECryptoError it throws; fails the test when it throws nothing.
template <typename Action>
E2ECryptoError errorOf(Action&& action) {
  try {
    action();
  } catch (const E2ECryptoError& error) {
    return error;
  }
  ADD_FAILURE() << "no E2ECryptoError was thrown";
  return E2ECryptoError::invalidInput("<nothing thrown>");
}

inline E2ECryptoError invalid(std::string message) {
  return E2ECryptoError::invalidInput(std::move(message));
}

}  // namespace varnel::testing

namespace varnel {
// Readable failure messages for errors compared with EXPECT_EQ.
inline void PrintTo(const E2ECryptoError& error, std::ostream* out) { *out << error.what(); }
}  // namespace varnel

#endif  // TESTS_CRYPTO_CRYPTO_TEST_SUPPORT_H_
