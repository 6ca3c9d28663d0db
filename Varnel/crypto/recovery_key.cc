/*
 * Converts a 30-byte recovery secret to and from text a person can type, and uses it to wrap the
 * account's master key. displayString and parse mirror each other: one writes the key bits
 * followed by a checksum and cuts them into 5-bit symbols, the other rebuilds the bits and
 * compares the checksum. For wrapping, kek derives a symmetric key from the secret, and the user
 * identifier is bound in as context.
 */
#include "Varnel/crypto/recovery_key.h"

#include <vector>

#include "Varnel/crypto/byte_coding.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/crypto/versioned_label.h"
#include "Varnel/platform/openssl/key_derivation.h"
#include "Varnel/platform/openssl/secure_random.h"

namespace varnel {
namespace {

// The sizes fit exactly: 52 symbols of 5 bits are 260 bits, which is 240 key bits plus the 20
// checksum bits, so no bits are left over.
constexpr int kSymbolBits = 5;
constexpr int kChecksumBits = 20;
constexpr std::size_t kGroupLength = 4;

E2ECryptoError invalidCharacters() {
  return E2ECryptoError::invalidInput("recovery key has invalid characters");
}

bool isSeparator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-'; }

// The value of an upper-case symbol, with the confusable letters read as digits, or -1.
int symbolValue(char c) {
  // The alphabet has no I, L or O, so these readings cannot clash with a real symbol. U is also
  // absent but has no substitute, so it is refused.
  if (c == 'I' || c == 'L') c = '1';
  if (c == 'O') c = '0';
  std::size_t position = RecoveryKey::alphabet.find(c);
  return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

// The symbol values of a typed text, separators skipped; throws for invalid characters.
std::vector<std::uint32_t> symbolValues(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool printable = byte >= 0x20 && byte <= 0x7E;
    if (!printable && c != '\t' && c != '\n' && c != '\r') throw invalidCharacters();
  }
  std::vector<std::uint32_t> values;
  for (char c : text) {
    if (isSeparator(c)) continue;
    // Upper-casing comes before the lookup because the alphabet search is case-sensitive; only
    // ASCII letters change, whatever the locale.
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    int value = symbolValue(upper);
    if (value < 0) throw invalidCharacters();
    values.push_back(static_cast<std::uint32_t>(value));
  }
  return values;
}

}  // namespace

RecoveryKey::RecoveryKey(ByteView bytes)
    : bytes_(toSecret(requireLength(bytes, byteCount, "recovery key"))) {}

RecoveryKey RecoveryKey::generate() { return RecoveryKey(randomBytes(byteCount)); }

std::uint32_t RecoveryKey::checksum(ByteView bytes) {
  Bytes digest = sha256Parts({versionedLabel(PurposeWord::recoveryChecksum).bytes(), bytes});
  // A digest starting AB CD EF gives 0xABCDE.
  return *BitReader(digest).read(kChecksumBits);
}

RecoveryKey RecoveryKey::parse(std::string_view text) {
  std::vector<std::uint32_t> values = symbolValues(text);
  if (values.size() != symbolCount) {
    throw E2ECryptoError::invalidInput("recovery key has the wrong length");
  }
  BitWriter bits;
  // Symbols straddle byte boundaries: "Z0" is 11111 then 00000, and its first eight bits form the
  // byte 0xF8.
  for (std::uint32_t value : values) bits.write(value, kSymbolBits);
  BitReader reader(bits.bytes());
  SecretBytes keyBytes;
  for (std::size_t i = 0; i < byteCount; ++i) {
    keyBytes.push_back(static_cast<std::uint8_t>(*reader.read(8)));
  }
  // The loop has consumed 240 bits, so the reader now stands at the checksum; reading it any
  // earlier would take key bits instead.
  if (*reader.read(kChecksumBits) != checksum(keyBytes)) throw E2ECryptoError::checksum();
  return RecoveryKey(keyBytes);
}

std::string RecoveryKey::displayString() const {
  BitWriter bits;
  for (std::uint8_t byte : bytes_) bits.write(byte, 8);
  // The checksum must follow the key bytes, since parse reads them in that order.
  bits.write(checksum(bytes_), kChecksumBits);
  BitReader reader(bits.bytes());
  std::string text;
  for (std::size_t i = 0; i < symbolCount; ++i) {
    // A hyphen goes before symbols 5, 9 and so on up to 49, which makes 12 hyphens and 64
    // characters in all.
    if (i > 0 && i % kGroupLength == 0) text += '-';
    text += alphabet[*reader.read(kSymbolBits)];
  }
  return text;
}

SymmetricKey RecoveryKey::kek() const {
  // With no salt the result depends on the 30 bytes alone, so a key typed in again derives the
  // same KEK with nothing else stored.
  return SymmetricKey(
      hkdfSha256(bytes_, {}, versionedLabel(PurposeWord::recoveryKek).bytes(), keyLength));
}

Bytes RecoveryKey::wrapMasterKey(const SymmetricKey& masterKey, std::string_view userId) const {
  return wrapMasterKey(masterKey, userId, randomBytes(Seal::nonceLength));
}

Bytes RecoveryKey::wrapMasterKey(const SymmetricKey& masterKey, std::string_view userId,
                                 ByteView nonce) const {
  requireLength(masterKey.bytes(), keyLength, "master key");
  SymmetricKey recoveryKek = kek();
  // Binding the user's identifier means a wrap made for one user fails to open for another, even
  // with the same recovery key.
  Bytes context = objectIdBytes(userId);
  return Seal::seal(masterKey.bytes(), recoveryKek, Seal::Label::mkRecovery, context, nonce);
}

SymmetricKey RecoveryKey::unwrapMasterKey(ByteView wrap, std::string_view userId) const {
  SymmetricKey recoveryKek = kek();
  Bytes context = objectIdBytes(userId);
  SecretBytes masterKey = Seal::open(wrap, recoveryKek, Seal::Label::mkRecovery, context);
  // Opening proves who sealed the blob, not how long its content is, so the size is checked before
  // it becomes a key.
  requireLength(masterKey, keyLength, "master key");
  return SymmetricKey(std::move(masterKey));
}

}  // namespace varnel
