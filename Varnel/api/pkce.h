// Varnel/api/pkce.h
//
// The proof key of the desktop sign-in's authorization-code flow (PKCE with the S256 method): a
// random verifier that stays in the application and its challenge, which goes to the browser. The
// server hands out tokens for the code only to whoever shows the verifier.

#ifndef VARNEL_API_PKCE_H_
#define VARNEL_API_PKCE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace varnel {

// Base64url text without padding of `byteCount` bytes from the secure random source: 32 bytes give
// 43 characters, 16 give 22. Throws CryptoProviderError when the source fails.
std::string randomBase64URL(std::size_t byteCount);

// A plain value; comparable and hashable. The verifier is a secret of one sign-in attempt.
struct PKCE {
  std::string verifier;   // 43 characters: 32 random bytes in base64url without padding
  std::string challenge;  // 43 characters: base64url without padding of SHA-256(verifier)

  // A new proof key with a fresh random verifier. Throws CryptoProviderError when the random
  // source fails.
  static PKCE generate();

  // The S256 challenge of `verifier`: SHA-256 over its UTF-8 bytes in base64url without padding.
  static std::string challengeOf(std::string_view verifier);

  friend bool operator==(const PKCE&, const PKCE&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::PKCE> {
  std::size_t operator()(const varnel::PKCE& pkce) const noexcept;
};

#endif  // VARNEL_API_PKCE_H_
