/*
 * Packs a small secret into one authenticated blob and unpacks it again. Sealing fills a single
 * buffer with version, nonce, ciphertext and tag; opening reads those fields in the same order and
 * returns the plaintext only if the cipher accepts the tag. Both directions build the additional
 * data with the same helper, so label and context must match exactly.
 */
#include "Varnel/crypto/seal.h"

#include "Varnel/crypto/byte_coding.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/platform/openssl/aes_gcm.h"
#include "Varnel/platform/openssl/secure_random.h"

namespace varnel::Seal {
namespace {

Bytes additionalData(Label label, ByteView context) {
  return concat({versionedLabel(rawValue(label)).bytes(), context});
}

}  // namespace

Bytes seal(ByteView plaintext, const SymmetricKey& key, Label label, ByteView context) {
  return seal(plaintext, key, label, context, randomBytes(nonceLength));
}

Bytes seal(ByteView plaintext, const SymmetricKey& key, Label label, ByteView context,
           ByteView nonce) {
  requireLength(nonce, nonceLength, "nonce");
  AesGcm cipher(key.bytes());
  // Sized once so that the cipher writes in place: 5 bytes of plaintext give 34 bytes, with
  // ciphertext at 13 to 17 and the tag at 18 to 33.
  Bytes blob(minimumLength + plaintext.size());
  std::span<std::uint8_t> out(blob);
  out[0] = version;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
  cipher.seal(nonce, additionalData(label, context), plaintext,
              out.subspan(1 + nonceLength, plaintext.size()), out.last<tagLength>());
  return blob;
}

SecretBytes open(ByteView blob, const SymmetricKey& key, Label label, ByteView context) {
  // This check is what allows the unchecked dereferences below: at exactly 29 bytes, the nonce and
  // tag still fit and the ciphertext is empty.
  if (blob.size() < minimumLength) throw E2ECryptoError::invalidInput("sealed blob too short");
  ByteReader reader(blob);
  if (reader.takeByte() != version) throw E2ECryptoError::unsupportedFormat();
  ByteView nonce = *reader.take(nonceLength);
  ByteView ciphertext = *reader.takeAllBut(tagLength);
  ByteView tag = *reader.take(tagLength);
  SecretBytes plaintext(ciphertext.size());
  bool authentic = false;
  try {
    AesGcm cipher(key.bytes());
    authentic = cipher.open(nonce, additionalData(label, context), ciphertext, tag, plaintext);
  } catch (const std::exception&) {
    // A provider refusal (a key of the wrong size) is reported like any failed opening.
  }
  if (!authentic) throw E2ECryptoError::authentication();
  return plaintext;
}

}  // namespace varnel::Seal
