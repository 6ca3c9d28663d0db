// Varnel/platform/openssl/p256.h
//
// P-256 key agreement (ECDH on NIST P-256), over OpenSSL 3. Public keys travel in the ANSI X9.63
// uncompressed form (0x04, x, y: 65 bytes) and are imported only after an on-curve check; private
// keys are raw 32-byte scalars in [1, n - 1], kept in wiped storage, with the public key computed
// from the scalar. Key agreement gives the raw shared x-coordinate (32 bytes). There is no hardware
// key store here: every private key is a software key behind the `KeyAgreementPrivateKey`
// interface, which a key held elsewhere may also implement.

#ifndef VARNEL_PLATFORM_OPENSSL_P256_H_
#define VARNEL_PLATFORM_OPENSSL_P256_H_

#include <cstddef>
#include <optional>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/secret_bytes.h"

namespace varnel {

// A validated P-256 public key. An immutable value: copyable, comparable.
class P256PublicKey final {
 public:
  static constexpr std::size_t x963Length = 65;

  // The key of `bytes`, or nothing unless they are 65 bytes, start with 0x04 and give a point
  // of the curve.
  static std::optional<P256PublicKey> fromX963(ByteView bytes);

  // The 65-byte X9.63 uncompressed form.
  ByteView x963Representation() const { return x963_; }

  friend bool operator==(const P256PublicKey&, const P256PublicKey&) = default;

 private:
  explicit P256PublicKey(Bytes x963) : x963_(std::move(x963)) {}
  friend class P256PrivateKey;
  Bytes x963_;
};

// A P-256 key-agreement private key, wherever it is kept.
class KeyAgreementPrivateKey {
 public:
  virtual ~KeyAgreementPrivateKey() = default;

  // The public key that belongs to this private key; valid while this key lives.
  virtual const P256PublicKey& publicKey() const = 0;

  // ECDH with `peer`: the 32-byte x-coordinate of the shared point. Throws the key provider's
  // own error (CryptoProviderError here) when the agreement fails.
  virtual SecretBytes sharedSecretFromKeyAgreement(const P256PublicKey& peer) const = 0;
};

// A P-256 private key held in memory. A value: copyable (each copy wipes its own scalar); safe to
// use from several threads at once.
class P256PrivateKey final : public KeyAgreementPrivateKey {
 public:
  static constexpr std::size_t rawLength = 32;

  // A new key from the secure random source. Throws CryptoProviderError when it fails.
  static P256PrivateKey generate();

  // The key of a raw big-endian scalar, or nothing unless it is 32 bytes and lies in [1, n - 1].
  // Throws CryptoProviderError when the provider fails.
  static std::optional<P256PrivateKey> fromRawRepresentation(ByteView scalar);

  // The 32-byte big-endian scalar.
  ByteView rawRepresentation() const { return scalar_; }

  const P256PublicKey& publicKey() const override { return publicKey_; }
  SecretBytes sharedSecretFromKeyAgreement(const P256PublicKey& peer) const override;

 private:
  P256PrivateKey(SecretBytes scalar, P256PublicKey publicKey)
      : scalar_(std::move(scalar)), publicKey_(std::move(publicKey)) {}

  SecretBytes scalar_;
  P256PublicKey publicKey_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OPENSSL_P256_H_
