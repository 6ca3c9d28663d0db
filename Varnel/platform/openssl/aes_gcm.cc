/*
 * Runs AES-256-GCM on one EVP context that gets its key once, in the constructor; each message
 * then restarts it with just a nonce and a direction. Data goes through in the order GCM needs:
 * nonce, additional data, text, tag. `open` is the stepwise calls run back to back, plus a wipe on
 * failure. All operations share the context, so a `seal` between `beginOpen` and `finishOpen`
 * destroys that opening's state. Sealing reports failure by throwing, opening by returning false.
 */
#include "Varnel/platform/openssl/aes_gcm.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "Varnel/platform/openssl/openssl_handles.h"

namespace varnel {
namespace {

// EVP updates take an int length; longer inputs go through in pieces of this size.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

// Feeds `input` through EVP_CipherUpdate in pieces, writing to `output` (same length, may alias).
bool cipherUpdate(EVP_CIPHER_CTX* ctx, ByteView input, std::uint8_t* output) {
  // An input of 2.5 GiB goes through as 1 GiB, 1 GiB and 0.5 GiB. An empty input makes no call at
  // all. GCM gives one byte out per byte in, so any other count is a failure.
  std::size_t done = 0;
  while (done < input.size()) {
    std::size_t piece = std::min(input.size() - done, kMaxUpdate);
    int written = 0;
    if (EVP_CipherUpdate(ctx, output + done, &written, input.data() + done,
                         static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      return false;
    }
    done += piece;
  }
  return true;
}

// A null output pointer tells EVP that these bytes are additional data, authenticated but not
// encrypted. This must run after the nonce is set and before the first text byte.
bool addAad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  std::size_t done = 0;
  while (done < aad.size()) {
    std::size_t piece = std::min(aad.size() - done, kMaxUpdate);
    int written = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &written, aad.data() + done, static_cast<int>(piece)) != 1) {
      return false;
    }
    done += piece;
  }
  return true;
}

}  // namespace

struct AesGcm::Handles {
  openssl::CipherPtr cipher;
  openssl::CipherCtxPtr ctx;
};

AesGcm::AesGcm(ByteView key) : handles_(std::make_unique<Handles>()) {
  if (key.size() != keyLength) {
    throw CryptoProviderError("AES-256-GCM key set-up", "the key must be 32 bytes");
  }
  handles_->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  handles_->ctx.reset(EVP_CIPHER_CTX_new());
  // The nonce stays null here, so this only loads the key. GCM runs AES forwards in both
  // directions, so the same key schedule serves opening, although the direction given here is
  // encryption.
  if (!handles_->cipher || !handles_->ctx ||
      EVP_CipherInit_ex(handles_->ctx.get(), handles_->cipher.get(), nullptr, key.data(), nullptr,
                        1) != 1) {
    throw CryptoProviderError::fromOpenSsl("AES-256-GCM key set-up");
  }
}

// These are defaulted here because `unique_ptr` needs the complete `Handles` to destroy it. A
// moved-from object has no handles and may only be destroyed or assigned to.
AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

void AesGcm::seal(ByteView nonce, ByteView aad, ByteView plaintext,
                  std::span<std::uint8_t> ciphertextOut,
                  std::span<std::uint8_t, tagLength> tagOut) {
  EVP_CIPHER_CTX* ctx = handles_->ctx.get();
  std::uint8_t finalBlock[16];  // GCM writes nothing here; the provider wants a buffer.
  int finalLength = 0;
  if (nonce.size() != nonceLength || ciphertextOut.size() != plaintext.size()) {
    throw CryptoProviderError("AES-GCM seal", "wrong nonce or output length");
  }
  // Null cipher and key arguments keep those already loaded. The tag exists only after the final
  // call. A nonce must not repeat under one key, and nothing here detects a repeat.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      !addAad(ctx, aad) || !cipherUpdate(ctx, plaintext, ciphertextOut.data()) ||
      EVP_CipherFinal_ex(ctx, finalBlock, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, tagLength, tagOut.data()) != 1) {
    throw CryptoProviderError::fromOpenSsl("AES-GCM seal");
  }
}

bool AesGcm::open(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                  std::span<std::uint8_t> plaintextOut) {
  if (tryOpen(nonce, aad, ciphertext, tag, plaintextOut)) return true;
  // GCM hands out plaintext before the tag is checked, so a failed opening may already have filled
  // this buffer.
  std::fill(plaintextOut.begin(), plaintextOut.end(), std::uint8_t{0});
  ERR_clear_error();
  return false;
}

bool AesGcm::tryOpen(ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                     std::span<std::uint8_t> plaintextOut) {
  return tag.size() == tagLength && beginOpen(nonce, aad) &&
         continueOpen(ciphertext, plaintextOut) && tryFinishOpen(tag);
}

bool AesGcm::beginOpen(ByteView nonce, ByteView aad) {
  EVP_CIPHER_CTX* ctx = handles_->ctx.get();
  if (nonce.size() == nonceLength &&
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 && addAad(ctx, aad)) {
    return true;
  }
  // Errors left in the queue would be picked up by a later `fromOpenSsl` and blamed on an
  // unrelated operation.
  ERR_clear_error();
  return false;
}

bool AesGcm::continueOpen(ByteView ciphertext, std::span<std::uint8_t> plaintextOut) {
  if (plaintextOut.size() == ciphertext.size() &&
      cipherUpdate(handles_->ctx.get(), ciphertext, plaintextOut.data())) {
    return true;
  }
  ERR_clear_error();
  return false;
}

bool AesGcm::finishOpen(ByteView tag) {
  if (tryFinishOpen(tag)) return true;
  ERR_clear_error();
  return false;
}

bool AesGcm::tryFinishOpen(ByteView tag) {
  if (tag.size() != tagLength) return false;
  EVP_CIPHER_CTX* ctx = handles_->ctx.get();
  // The provider takes the expected tag through a non-const pointer but does not change it.
  std::uint8_t expectedTag[tagLength];
  std::memcpy(expectedTag, tag.data(), tagLength);
  std::uint8_t finalBlock[16];
  int finalLength = 0;
  // The expected tag must be set first, because the final call is what compares it with the
  // computed one.
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tagLength, expectedTag) == 1 &&
         EVP_CipherFinal_ex(ctx, finalBlock, &finalLength) == 1;
}

Bytes AesGcm::sealCombined(ByteView nonce, ByteView aad, ByteView plaintext) {
  // A 20-byte plaintext gives 36 bytes: ciphertext in 0 to 19, tag in 20 to 35.
  Bytes out(plaintext.size() + tagLength);
  seal(nonce, aad, plaintext, std::span(out).first(plaintext.size()),
       std::span(out).last<tagLength>());
  return out;
}

}  // namespace varnel
