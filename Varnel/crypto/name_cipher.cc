/*
 * Stores a name in two forms: a sealed blob that can be turned back into the name, and a keyed
 * hash that can only be compared. Encryption normalises and pads the name before sealing it, and
 * decryption opens the blob before removing the padding. The hash takes a different path through
 * nameKey, so names that differ only in case share a hash while their blobs keep the original
 * spelling.
 */
#include "Varnel/crypto/name_cipher.h"

#include <algorithm>
#include <optional>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/platform/icu/unicode.h"
#include "Varnel/platform/openssl/secure_random.h"
#include "Varnel/platform/openssl/sha256.h"

namespace varnel::NameCipher {
namespace {

E2ECryptoError invalidPaddedName() { return E2ECryptoError::invalidInput("invalid padded name"); }

}  // namespace

Bytes pad(std::string_view name) {
  std::optional<std::string> composed = unicode::nfc(name);
  if (!composed) throw E2ECryptoError::invalidInput("name is not valid UTF-8");
  // unpad treats trailing zero bytes as filler, so a name ending in NUL would come back shorter,
  // and an empty name would pad to nothing, which unpad refuses.
  if (composed->empty() || composed->find('\0') != std::string::npos) {
    throw E2ECryptoError::invalidInput("name is empty or contains NUL");
  }
  Bytes padded = toBytes(*composed);
  // Rounds up to whole blocks: 33 bytes become (33 + 31) / 32 * 32 = 64, while 32 stay 32.
  padded.resize((padded.size() + padBlock - 1) / padBlock * padBlock, 0);
  return padded;
}

std::string unpad(ByteView padded) {
  if (padded.empty() || padded.size() % padBlock != 0) throw invalidPaddedName();
  auto lastNonZero = std::find_if(padded.rbegin(), padded.rend(), [](auto b) { return b != 0; });
  if (lastNonZero == padded.rend()) throw invalidPaddedName();
  // The distance from the reverse iterator to rend counts the bytes up to and including the last
  // non-zero one: "ab" with 30 zeros gives 32 - 30 = 2.
  std::string name = toString(padded.first(padded.rend() - lastNonZero));
  if (!unicode::isValidUtf8(name)) throw invalidPaddedName();
  return name;
}

Bytes encrypt(std::string_view name, const SymmetricKey& key) {
  return encrypt(name, key, randomBytes(Seal::nonceLength));
}

Bytes encrypt(std::string_view name, const SymmetricKey& key, ByteView nonce) {
  Bytes padded = pad(name);
  // The limit applies to whole blocks: 1,056 padded bytes seal to 1,085 and pass, but the next
  // size, 1,088, gives 1,117 and is refused.
  if (Seal::minimumLength + padded.size() > maxSealedLength) {
    throw E2ECryptoError::invalidInput("name too long");
  }
  return Seal::seal(padded, key, Seal::Label::name, {}, nonce);
}

std::string decrypt(ByteView sealed, const SymmetricKey& key) {
  if (sealed.size() > maxSealedLength) {
    throw E2ECryptoError::invalidInput("encrypted name too long");
  }
  return unpad(Seal::open(sealed, key, Seal::Label::name, {}));
}

std::string hmac(std::string_view name, const SymmetricKey& key) {
  return hexEncode(hmacSha256(key.bytes(), asBytes(nameKey(name))));
}

}  // namespace varnel::NameCipher
