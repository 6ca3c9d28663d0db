// Throughput of the content format against the bare cipher: ContentCipher encryption and
// decryptRange of a 64 MiB buffer beside a raw OpenSSL AES-256-GCM loop over the same bytes in
// 1 MiB pieces. Prints each ratio (raw time / our time; 1.0 means no overhead, target >= 0.9).
//
//   cmake --preset release && cmake --build --preset release &&
//   build/release/bench/content_cipher_bench

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/platform/openssl/openssl_handles.h"
#include "Varnel/platform/openssl/secure_random.h"
#include "bench/recording_reporter.h"

namespace varnel {
namespace {

constexpr std::int64_t kSize = 64 << 20;
constexpr std::int64_t kPiece = ContentCipher::chunkSize;

const Bytes& plaintext() {
  static const Bytes bytes = randomBytes(kSize);
  return bytes;
}

const SymmetricKey& key() {
  static const SymmetricKey k = SymmetricKey::random();
  return k;
}

// The bare loop: one context, one key set-up, then per 1 MiB piece a nonce, the additional data,
// the piece and the tag, into one output buffer of the stored size.
Bytes rawEncrypt(ByteView input) {
  openssl::CipherPtr aes(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (EVP_EncryptInit_ex(ctx.get(), aes.get(), nullptr, key().bytes().data(), nullptr) != 1) {
    throw std::runtime_error("init");
  }
  static const std::string aad = "quillbox-v1:content";
  std::size_t pieces = (input.size() + kPiece - 1) / kPiece;
  Bytes out(input.size() + 16 * pieces);
  std::uint8_t* cursor = out.data();
  for (std::size_t i = 0; i < pieces; ++i) {
    std::uint8_t nonce[12] = {0, 0, 0, static_cast<std::uint8_t>(i + 1 == pieces),
                              0, 0, 0, 0,
                              0, 0, 0, static_cast<std::uint8_t>(i)};
    ByteView piece =
        input.subspan(i * kPiece, std::min<std::size_t>(kPiece, input.size() - i * kPiece));
    int length = 0;
    std::uint8_t none[16];
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const std::uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cursor, &length, piece.data(),
                          static_cast<int>(piece.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), none, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, cursor + piece.size()) != 1) {
      throw std::runtime_error("seal");
    }
    cursor += piece.size() + 16;
  }
  return out;
}

void RawAesGcm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rawEncrypt(plaintext()));
  state.SetBytesProcessed(state.iterations() * kSize);
}

void ContentCipherEncrypt(benchmark::State& state) {
  ContentCipher cipher(kSize, key());
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt(plaintext(), 0));
  state.SetBytesProcessed(state.iterations() * kSize);
}

void ContentCipherDecryptRange(benchmark::State& state) {
  ContentCipher cipher(kSize, key());
  Bytes stored = cipher.encrypt(plaintext(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.decryptRange(stored, 0, kSize));
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(RawAesGcm)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(ContentCipherEncrypt)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(ContentCipherDecryptRange)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double raw = reporter.time("RawAesGcm");
  for (const char* name : {"ContentCipherEncrypt", "ContentCipherDecryptRange"}) {
    double ours = reporter.time(name);
    if (raw > 0 && ours > 0) std::printf("ratio %s: %.3f of the raw loop\n", name, raw / ours);
  }
  benchmark::Shutdown();
  return 0;
}
