/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL and throws CryptoProviderError when a call
 * fails. The constructor readies a context, update may then run repeatedly, and one finish ends
 * it; sha256 chains these steps on a temporary hasher, while hmacSha256 makes a single call and
 * keeps no state.
 */
#include "Varnel/platform/openssl/sha256.h"

#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "Varnel/platform/openssl/openssl_handles.h"

namespace varnel {

struct Sha256::Handles {
  openssl::MdCtxPtr ctx;
};

Sha256::Sha256() : handles_(std::make_unique<Handles>()) {
  handles_->ctx.reset(EVP_MD_CTX_new());
  if (!handles_->ctx || EVP_DigestInit_ex(handles_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw CryptoProviderError::fromOpenSsl("SHA-256");
  }
}

// Defined here because unique_ptr can destroy Handles only where that type is complete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  // Empty data is skipped, so its pointer, which may be null, is not passed on.
  if (!data.empty() && EVP_DigestUpdate(handles_->ctx.get(), data.data(), data.size()) != 1) {
    throw CryptoProviderError::fromOpenSsl("SHA-256");
  }
  return *this;
}

Bytes Sha256::finish() {
  Bytes digest(digestLength);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(handles_->ctx.get(), digest.data(), &length) != 1 ||
      length != digestLength) {
    throw CryptoProviderError::fromOpenSsl("SHA-256");
  }
  return digest;
}

Bytes sha256(ByteView data) { return Sha256().update(data).finish(); }

Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes mac(Sha256::digestLength);
  std::size_t length = 0;
  // An empty key still needs a valid pointer.
  static constexpr unsigned char kNoKey[1] = {0};
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? kNoKey : key.data(),
                key.size(), data.data(), data.size(), mac.data(), mac.size(), &length) == nullptr ||
      length != mac.size()) {
    throw CryptoProviderError::fromOpenSsl("HMAC-SHA256");
  }
  return mac;
}

}  // namespace varnel
