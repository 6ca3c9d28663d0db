/*
 * Checks, creates and uses P-256 keys for ECDH. `generate` draws random scalars and passes them to
 * `fromRawRepresentation`, which checks the range and computes the matching public key; public
 * keys from outside enter through `fromX963`. Key agreement rebuilds EVP keys from the stored
 * bytes on each call. Unacceptable input gives an empty optional, while a provider failure throws.
 */
#include "Varnel/platform/openssl/p256.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "Varnel/platform/openssl/openssl_handles.h"
#include "Varnel/platform/openssl/secure_random.h"

namespace varnel {
namespace {

// Must name the same curve as the NID in `newGroup`, since points are checked with one and keys
// imported with the other.
constexpr const char* kCurveName = "prime256v1";
// The shared secret is the x coordinate of the shared point, 32 bytes for a 256-bit field.
constexpr std::size_t kSharedSecretLength = 32;

openssl::EcGroupPtr newGroup() {
  openssl::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) throw CryptoProviderError::fromOpenSsl("P-256 group");
  return group;
}

// Reads the scalar as big-endian. The number comes from OpenSSL's secure heap when one is set up,
// and `BignumPtr` clears it when freeing.
openssl::BignumPtr scalarToBignum(ByteView scalar) {
  openssl::BignumPtr number(BN_secure_new());
  if (!number ||
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), number.get()) == nullptr) {
    throw CryptoProviderError::fromOpenSsl("P-256 scalar");
  }
  return number;
}

// The X9.63 public key of a scalar already known to lie in [1, n - 1].
Bytes publicKeyOf(const EC_GROUP* group, const BIGNUM* scalar) {
  openssl::EcPointPtr point(EC_POINT_new(group));
  openssl::BnCtxPtr ctx(BN_CTX_new());
  Bytes x963(P256PublicKey::x963Length);
  // With the other point and factor null, the multiplication is scalar times the curve's
  // generator. The encoding is 0x04, then 32 bytes each of x and y; a failed encoding returns 0
  // and so fails the length comparison.
  if (!point || !ctx ||
      EC_POINT_mul(group, point.get(), scalar, nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, x963.data(),
                         x963.size(), ctx.get()) != x963.size()) {
    throw CryptoProviderError::fromOpenSsl("P-256 public key");
  }
  return x963;
}

// An EVP key for ECDH: the key pair when `scalar` is given, else the public key alone.
openssl::PkeyPtr makePkey(ByteView x963, const BIGNUM* scalar) {
  openssl::ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(),
                                       x963.size()) != 1 ||
      (scalar != nullptr &&
       OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)) {
    throw CryptoProviderError::fromOpenSsl("P-256 key import");
  }
  // The builder only refers to the larger values pushed into it until this call copies them, so
  // `x963` and `scalar` must live until here.
  openssl::ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  openssl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    throw CryptoProviderError::fromOpenSsl("P-256 key import");
  }
  return openssl::PkeyPtr(key);
}

}  // namespace

std::optional<P256PublicKey> P256PublicKey::fromX963(ByteView bytes) {
  // The size test must come first, as it guards `bytes[0]`. The 0x04 test leaves out compressed
  // points, which start with 0x02 or 0x03.
  if (bytes.size() != x963Length || bytes[0] != 0x04) return std::nullopt;
  openssl::EcGroupPtr group = newGroup();
  openssl::EcPointPtr point(EC_POINT_new(group.get()));
  openssl::BnCtxPtr ctx(BN_CTX_new());
  if (!point || !ctx) throw CryptoProviderError::fromOpenSsl("P-256 public key");
  // Failure here is a verdict on the input, so the queue is emptied and nothing is thrown. P-256
  // has cofactor 1, so a point on the curve needs no further subgroup check.
  if (EC_POINT_oct2point(group.get(), point.get(), bytes.data(), bytes.size(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return P256PublicKey(Bytes(bytes.begin(), bytes.end()));
}

P256PrivateKey P256PrivateKey::generate() {
  // Rejection sampling: a random 256-bit value lies in [1, n - 1] with probability ~1 - 2^-32.
  for (;;) {
    SecretBytes scalar(rawLength);
    fillRandom(scalar);
    // An out-of-range draw is discarded whole; reducing it modulo n would make small scalars
    // likelier.
    if (std::optional<P256PrivateKey> key = fromRawRepresentation(scalar)) return *std::move(key);
  }
}

std::optional<P256PrivateKey> P256PrivateKey::fromRawRepresentation(ByteView scalar) {
  if (scalar.size() != rawLength) return std::nullopt;
  openssl::EcGroupPtr group = newGroup();
  openssl::BignumPtr number = scalarToBignum(scalar);
  // The order n belongs to `group` and must not be freed. The accepted range ends at n - 1; n
  // itself is refused.
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // OpenSSL would take a zero scalar, and does not derive the public key of a raw one.
  if (BN_is_zero(number.get()) || BN_cmp(number.get(), order) >= 0) return std::nullopt;
  Bytes x963 = publicKeyOf(group.get(), number.get());
  return P256PrivateKey(toSecret(scalar), P256PublicKey(std::move(x963)));
}

SecretBytes P256PrivateKey::sharedSecretFromKeyAgreement(const P256PublicKey& peer) const {
  openssl::BignumPtr number = scalarToBignum(scalar_);
  openssl::PkeyPtr own = makePkey(publicKey_.x963Representation(), number.get());
  openssl::PkeyPtr other = makePkey(peer.x963Representation(), nullptr);
  openssl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  SecretBytes secret(kSharedSecretLength);
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // comparison after deriving. The 1 passed with the peer key asks OpenSSL to validate that key as
  // well.
  std::size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != kSharedSecretLength) {
    throw CryptoProviderError::fromOpenSsl("P-256 key agreement");
  }
  return secret;
}

}  // namespace varnel
