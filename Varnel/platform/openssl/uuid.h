// Varnel/platform/openssl/uuid.h
//
// UUIDs, as far as the drive needs them: new random identifiers in their canonical text form.

#ifndef VARNEL_PLATFORM_OPENSSL_UUID_H_
#define VARNEL_PLATFORM_OPENSSL_UUID_H_

#include <string>

namespace varnel {

// A new random (version 4, RFC 9562 variant) UUID in its canonical 36-character text form with
// upper-case hexadecimal digits, for example "1B4E28BA-2FA1-41D2-883F-0016D3CCA427". Draws its 122
// random bits from the secure random source; throws CryptoProviderError when that fails.
// Thread-safe.
std::string randomUuidString();

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OPENSSL_UUID_H_
