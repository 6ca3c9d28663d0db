// Varnel/crypto/recovery_key.h
//
// Recovery keys: 240 random bits shown as 52 symbols of Crockford's base32 alphabet in 13 groups
// of 4 ("XXXX-XXXX-...", 64 characters). Symbols 1 to 48 hold the 30 bytes, most significant bit
// first; symbols 49 to 52 hold a 20-bit checksum, the first 20 bits of SHA-256(checksum label |
// the 30 bytes), verified when a text is parsed.
//
// The master key is kept on the server as the recovery wrap: a sealed blob (seal.h) of the
// 32-byte master key under the recovery KEK = HKDF-SHA256(ikm = the 30 bytes, empty salt,
// info = the recovery-KEK label), label `mkRecovery`, context = the user's 12-byte object
// identifier: 61 bytes.

#ifndef VARNEL_CRYPTO_RECOVERY_KEY_H_
#define VARNEL_CRYPTO_RECOVERY_KEY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/secret_bytes.h"
#include "Varnel/platform/openssl/symmetric_key.h"

namespace varnel {

// A value holding exactly 30 bytes in wiped storage; comparable. Thread-compatible.
class RecoveryKey final {
 public:
  static constexpr std::size_t byteCount = 30;
  static constexpr std::size_t symbolCount = 52;
  static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

  // A key of `bytes`. Throws E2ECryptoError::invalidInput from `requireLength` ("recovery key",
  // 30).
  explicit RecoveryKey(ByteView bytes);

  // A new key of 30 random bytes. Throws CryptoProviderError when the random source fails.
  static RecoveryKey generate();

  // Reads a typed recovery key. Lenient about form: any case, TAB, LF, CR, space and "-" anywhere
  // and any number of times, "I" and "L" read as "1" and "O" as "0". Throws E2ECryptoError, in
  // this order: invalidInput("recovery key has invalid characters") for any byte outside
  // printable ASCII, TAB, LF and CR, or any other character outside the alphabet;
  // invalidInput("recovery key has the wrong length") unless there are 52 symbols;
  // checksum when the checksum does not match.
  static RecoveryKey parse(std::string_view text);

  // The 20-bit checksum of 30 bytes.
  static std::uint32_t checksum(ByteView bytes);

  // The 30 bytes; valid while this key lives.
  ByteView bytes() const { return bytes_; }

  // The 64-character text: 13 groups of 4 symbols joined by "-".
  std::string displayString() const;

  // The recovery key-encryption key.
  SymmetricKey kek() const;

  // Wraps `masterKey` for the user `userId` with a fresh random nonce (61 bytes). Throws, in
  // this order: invalidInput from `requireLength` ("master key", 32); invalidInput("invalid
  // ObjectId").
  Bytes wrapMasterKey(const SymmetricKey& masterKey, std::string_view userId) const;
  // The same with a given 12-byte nonce.
  Bytes wrapMasterKey(const SymmetricKey& masterKey, std::string_view userId, ByteView nonce) const;

  // Unwraps the recovery wrap of the user `userId`. Throws invalidInput("invalid ObjectId"); the
  // errors of Seal::open (authentication for another recovery key or user); invalidInput from
  // `requireLength` ("master key", 32).
  SymmetricKey unwrapMasterKey(ByteView wrap, std::string_view userId) const;

  friend bool operator==(const RecoveryKey&, const RecoveryKey&) = default;

 private:
  SecretBytes bytes_;
};

}  // namespace varnel

#endif  // VARNEL_CRYPTO_RECOVERY_KEY_H_
