/*
 * Derives keys by describing each function's inputs as an OSSL_PARAM array and handing it to one
 * shared helper, which fetches the algorithm, runs it and returns the secret. The arrays hold
 * pointers, not copies, so the inputs and locals they refer to must stay alive until the helper
 * returns.
 */
#include "Varnel/platform/openssl/key_derivation.h"

#include <vector>

#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "Varnel/platform/openssl/openssl_handles.h"

namespace varnel {
namespace {

OSSL_PARAM octetParam(const char* name, ByteView bytes) {
  // OpenSSL reads but never writes through these pointers.
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()),
                                           bytes.size());
}

// `params` must finish with the end marker, since OpenSSL gets no element count. `operation` only
// labels errors.
SecretBytes deriveWith(const char* algorithm, const char* operation,
                       const std::vector<OSSL_PARAM>& params, std::size_t length) {
  openssl::KdfPtr kdf(EVP_KDF_fetch(nullptr, algorithm, nullptr));
  if (!kdf) throw CryptoProviderError::fromOpenSsl(operation);
  openssl::KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  SecretBytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    throw CryptoProviderError::fromOpenSsl(operation);
  }
  return out;
}

}  // namespace

SecretBytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info,
                       std::size_t length) {
  // Gives a zero-length view a non-null address; the byte itself is never read.
  static constexpr std::uint8_t kEmpty[1] = {0};
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      // An empty input key material still needs a valid pointer.
      octetParam(OSSL_KDF_PARAM_KEY,
                 inputKeyMaterial.empty() ? ByteView(kEmpty, 0) : inputKeyMaterial),
  };
  // Optional entries must go in before the end marker, as OpenSSL would ignore anything after it.
  // Leaving `info` out means the same as an empty one.
  if (!info.empty()) params.push_back(octetParam(OSSL_KDF_PARAM_INFO, info));
  // Without a salt parameter OpenSSL uses the RFC's default; an empty one is the same thing.
  if (!salt.empty()) params.push_back(octetParam(OSSL_KDF_PARAM_SALT, salt));
  params.push_back(OSSL_PARAM_construct_end());
  return deriveWith("HKDF", "HKDF-SHA256", params, length);
}

SecretBytes pbkdf2HmacSha256(ByteView password, ByteView salt, unsigned int iterations,
                             std::size_t length) {
  static constexpr std::uint8_t kEmpty[1] = {0};
  int noLowerBounds = 1;  // the format fixes its own salt and count; no SP 800-132 minimums
  // The entries for the count and the flag store the addresses of `iterations` and
  // `noLowerBounds`. A size of 0 for the digest name makes OpenSSL measure the string itself.
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      octetParam(OSSL_KDF_PARAM_PASSWORD, password.empty() ? ByteView(kEmpty, 0) : password),
      octetParam(OSSL_KDF_PARAM_SALT, salt.empty() ? ByteView(kEmpty, 0) : salt),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &noLowerBounds),
      OSSL_PARAM_construct_end(),
  };
  return deriveWith("PBKDF2", "PBKDF2-HMAC-SHA256", params, length);
}

}  // namespace varnel
