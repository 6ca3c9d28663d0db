/*
 * Makes the proof key from secure random bytes and SHA-256, writing both through the same
 * base64url encoder.
 */
#include "Varnel/api/pkce.h"

#include "Varnel/crypto/encoding.h"
#include "Varnel/platform/base/hasher.h"
#include "Varnel/platform/openssl/secure_random.h"
#include "Varnel/platform/openssl/sha256.h"

namespace varnel {

std::string randomBase64URL(std::size_t byteCount) {
  return base64URLEncode(randomBytes(byteCount));
}

PKCE PKCE::generate() {
  std::string verifier = randomBase64URL(32);
  // Hashes the 43-character text, not the 32 bytes behind it, and must run before the verifier is
  // moved from below.
  std::string challenge = challengeOf(verifier);
  return PKCE{std::move(verifier), std::move(challenge)};
}

std::string PKCE::challengeOf(std::string_view verifier) {
  return base64URLEncode(sha256(asBytes(verifier)));
}

}  // namespace varnel

std::size_t std::hash<varnel::PKCE>::operator()(const varnel::PKCE& pkce) const noexcept {
  return varnel::Hasher().combine(pkce.verifier).combine(pkce.challenge).finalize();
}
