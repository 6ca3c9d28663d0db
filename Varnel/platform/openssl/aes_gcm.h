// Varnel/platform/openssl/aes_gcm.h
//
// AES-256-GCM with a 12-byte nonce and a separate 16-byte tag, over OpenSSL's EVP interface. One
// `AesGcm` holds one cipher context with the key schedule already set up, so that many chunks can
// be sealed or opened under the same key without setting it up again.

#ifndef VARNEL_PLATFORM_OPENSSL_AES_GCM_H_
#define VARNEL_PLATFORM_OPENSSL_AES_GCM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Varnel/platform/base/bytes.h"

namespace varnel {

// Not thread-safe: one value per thread or per call. Move-only.
class AesGcm final {
 public:
  static constexpr std::size_t keyLength = 32;
  static constexpr std::size_t nonceLength = 12;
  static constexpr std::size_t tagLength = 16;

  // Sets up the key schedule of `key`. Throws CryptoProviderError when the key is not 32 bytes or
  // the provider fails. The key bytes need not outlive the call.
  explicit AesGcm(ByteView key);
  ~AesGcm();
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;

  // Encrypts `plaintext` under `nonce` (12 bytes) with additional data `aad`, writing the
  // ciphertext to `ciphertextOut` (exactly as long as the plaintext; it may be the plaintext's own
  // storage) and the tag to `tagOut`. Throws CryptoProviderError when the provider refuses the
  // nonce or the lengths.
  void seal(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> ciphertextOut,
            std::span<std::uint8_t, tagLength> tagOut);

  // Decrypts and authenticates. Writes the plaintext to `plaintextOut` (exactly as long as the
  // ciphertext) and returns true when the tag verifies. Returns false for every failure (a wrong
  // key, nonce, data, tag or length, or a provider refusal); `plaintextOut` is then zero-filled,
  // so no unauthenticated byte is left behind.
  [[nodiscard]] bool open(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                          std::span<std::uint8_t> plaintextOut);

  // Seals into a new buffer: the ciphertext followed by the tag. Throws as `seal`.
  Bytes sealCombined(ByteView nonce, ByteView aad, ByteView plaintext);

  // `open` in steps, for ciphertext that arrives in pieces: `beginOpen`, then `continueOpen` for
  // each piece in order (writing its plaintext, exactly as long, to `plaintextOut`, which may be
  // the piece's own storage), then `finishOpen` with the tag, true when it verifies. Each returns
  // false for every failure, as `open` does. No plaintext written since `beginOpen` may be used
  // before `finishOpen` returned true; after a false, the caller must wipe it. Another
  // `beginOpen`, `open` or `seal` starts over.
  [[nodiscard]] bool beginOpen(ByteView nonce, ByteView aad);
  [[nodiscard]] bool continueOpen(ByteView ciphertext, std::span<std::uint8_t> plaintextOut);
  [[nodiscard]] bool finishOpen(ByteView tag);

 private:
  [[nodiscard]] bool tryOpen(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                             std::span<std::uint8_t> plaintextOut);
  [[nodiscard]] bool tryFinishOpen(ByteView tag);

  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OPENSSL_AES_GCM_H_
