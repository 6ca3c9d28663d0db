// Varnel/platform/openssl/crypto_provider_error.h
//
// The error OpenSSL's wrappers throw when one of its operations fails for a reason of its own (a
// refused parameter, an exhausted random source, no memory). It is distinct from a failed
// authentication, which the crypto layer reports as a result, never as this error.

#ifndef VARNEL_PLATFORM_OPENSSL_CRYPTO_PROVIDER_ERROR_H_
#define VARNEL_PLATFORM_OPENSSL_CRYPTO_PROVIDER_ERROR_H_

#include <stdexcept>
#include <string>
#include <string_view>

namespace varnel {

class CryptoProviderError final : public std::runtime_error {
 public:
  // `operation` names what failed ("AES-GCM seal"); `detail` says why. Neither may hold key
  // material.
  CryptoProviderError(std::string_view operation, std::string_view detail,
                      unsigned long providerCode = 0);

  // Builds the error for a failed OpenSSL call from the calling thread's OpenSSL error queue,
  // which it empties.
  static CryptoProviderError fromOpenSsl(std::string_view operation);

  // The provider's error code (OpenSSL's packed error code), or 0 when there is none.
  unsigned long providerCode() const { return providerCode_; }

 private:
  unsigned long providerCode_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OPENSSL_CRYPTO_PROVIDER_ERROR_H_
