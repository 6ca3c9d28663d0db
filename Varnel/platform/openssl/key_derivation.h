// Varnel/platform/openssl/key_derivation.h
//
// Key derivation: HKDF with SHA-256 (RFC 5869) and, for share passwords, PBKDF2 with HMAC-SHA256
// (RFC 8018), over OpenSSL's EVP_KDF interface. Derived key material is returned in wiped storage.

#ifndef VARNEL_PLATFORM_OPENSSL_KEY_DERIVATION_H_
#define VARNEL_PLATFORM_OPENSSL_KEY_DERIVATION_H_

#include <cstddef>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/secret_bytes.h"

namespace varnel {

// HKDF-SHA256, extract then expand, giving `length` bytes (at most 255 * 32). An empty `salt`
// means the RFC's default salt (32 zero bytes), which gives the same result. Throws
// CryptoProviderError when the provider refuses the parameters.
SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

// PBKDF2 with HMAC-SHA256 (RFC 8018), `iterations` rounds, giving `length` bytes. Any password,
// salt and iteration count of at least 1 are taken as given (no minimum lengths are imposed).
// Throws CryptoProviderError, carrying the provider's code, when the provider fails.
SecretBytes pbkdf2HmacSha256(ByteView password, ByteView salt, unsigned int iterations,
                             std::size_t length);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OPENSSL_KEY_DERIVATION_H_
