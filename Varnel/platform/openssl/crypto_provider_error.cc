/*
 * Joins an operation and its reason into one message, such as "AES-GCM seal failed: wrong nonce or
 * output length", optionally taking the reason from OpenSSL's error queue.
 */
#include "Varnel/platform/openssl/crypto_provider_error.h"

#include <openssl/err.h>

namespace varnel {

CryptoProviderError::CryptoProviderError(std::string_view operation, std::string_view detail,
                                         unsigned long providerCode)
    : std::runtime_error(std::string(operation) + " failed: " + std::string(detail)),
      providerCode_(providerCode) {}

CryptoProviderError CryptoProviderError::fromOpenSsl(std::string_view operation) {
  // This takes the oldest queued error; 0 means the queue was empty.
  unsigned long code = ERR_get_error();
  std::string detail = "unknown provider error";
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    detail = text;
  }
  ERR_clear_error();
  return CryptoProviderError(operation, detail, code);
}

}  // namespace varnel
