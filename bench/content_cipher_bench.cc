// Throughput of the content format against the bare cipher, at the sizes the drive handles: a
// 4 MiB cache chunk, the 16 MiB smallest upload part and a 64 MiB part. The baseline is the best
// simple loop: raw OpenSSL AES-256-GCM over the same bytes in 1 MiB pieces into one output buffer
// reused for every iteration (sealing for encryption, opening for decryption). ContentCipher is
// measured in its allocating forms and in its caller-buffer forms (one buffer reused, as a worker
// keeps one); only the latter avoid the cost of touching fresh memory on every call. Every
// benchmark is repeated, with the repetitions of all interleaved at random, so that the load of the
// machine weighs on each form and its raw loop alike. Prints one ratio per form and size from the
// medians (raw time / our time; 1.0 means no overhead; target >= 0.9 for the caller-buffer forms,
// none for the allocating forms, which pay for fresh memory that the raw loop does not).
//
//   cmake --preset release && cmake --build --preset release &&
//   build/release/bench/content_cipher_bench

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/platform/openssl/openssl_handles.h"
#include "Varnel/platform/openssl/secure_random.h"
#include "bench/recording_reporter.h"

namespace varnel {
namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kSizes[] = {4 * kMiB, 16 * kMiB, 64 * kMiB};
constexpr std::int64_t kPiece = ContentCipher::chunkSize;

const Bytes& plaintext(std::int64_t size) {
  static std::map<std::int64_t, Bytes> bytes;
  auto [found, added] = bytes.try_emplace(size);
  if (added) found->second = randomBytes(static_cast<std::size_t>(size));
  return found->second;
}

const SymmetricKey& key() {
  static const SymmetricKey k = SymmetricKey::random();
  return k;
}

const Bytes& stored(std::int64_t size) {
  static std::map<std::int64_t, Bytes> bytes;
  auto [found, added] = bytes.try_emplace(size);
  if (added) found->second = ContentCipher(size, key()).encrypt(plaintext(size), 0);
  return found->second;
}

// A buffer of `size` bytes, touched once, for the reused-buffer loops.
Bytes touchedBuffer(std::int64_t size) { return Bytes(static_cast<std::size_t>(size), 1); }

// Inputs are made before each benchmark's timed loop. The bare loop: one context, one key set-up,
// then per 1 MiB piece a nonce, the additional data, the piece and the tag. Seals plaintext pieces
// into `out`, or opens stored pieces (each followed by its tag) into `out`.
void rawLoop(ByteView input, std::uint8_t* out, bool seal) {
  static const openssl::CipherPtr aes(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  static const std::string aad = "quillbox-v1:content";
  openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (EVP_CipherInit_ex(ctx.get(), aes.get(), nullptr, key().bytes().data(), nullptr, seal) != 1) {
    throw std::runtime_error("init");
  }
  std::size_t step = seal ? kPiece : kPiece + 16;
  std::size_t pieces = (input.size() + step - 1) / step;
  for (std::size_t i = 0; i < pieces; ++i) {
    std::uint8_t nonce[12] = {0, 0, 0, static_cast<std::uint8_t>(i + 1 == pieces),
                              0, 0, 0, 0,
                              0, 0, 0, static_cast<std::uint8_t>(i)};
    ByteView piece = input.subspan(i * step, std::min(step, input.size() - i * step));
    std::size_t length = seal ? piece.size() : piece.size() - 16;
    std::uint8_t* tag = seal ? out + length : const_cast<std::uint8_t*>(piece.data() + length);
    int written = 0;
    std::uint8_t none[16];
    bool ok =
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce, seal) == 1 &&
        EVP_CipherUpdate(ctx.get(), nullptr, &written,
                         reinterpret_cast<const std::uint8_t*>(aad.data()),
                         static_cast<int>(aad.size())) == 1 &&
        EVP_CipherUpdate(ctx.get(), out, &written, piece.data(), static_cast<int>(length)) == 1;
    if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx.get(), none, &written) == 1;
    if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    if (!ok) throw std::runtime_error(seal ? "seal" : "open");
    out += seal ? piece.size() + 16 : length;
  }
}

void RawSeal(benchmark::State& state) {
  std::int64_t size = state.range(0);
  Bytes out = touchedBuffer(ContentCipher::cipherSize(size));
  const Bytes& input = plaintext(size);
  for (auto _ : state) rawLoop(input, out.data(), true);
  benchmark::DoNotOptimize(out.data());
  state.SetBytesProcessed(state.iterations() * size);
}

void RawOpen(benchmark::State& state) {
  std::int64_t size = state.range(0);
  Bytes out = touchedBuffer(size);
  const Bytes& input = stored(size);
  for (auto _ : state) rawLoop(input, out.data(), false);
  benchmark::DoNotOptimize(out.data());
  state.SetBytesProcessed(state.iterations() * size);
}

void Encrypt(benchmark::State& state) {
  std::int64_t size = state.range(0);
  ContentCipher cipher(size, key());
  const Bytes& input = plaintext(size);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt(input, 0));
  state.SetBytesProcessed(state.iterations() * size);
}

void EncryptInto(benchmark::State& state) {
  std::int64_t size = state.range(0);
  ContentCipher cipher(size, key());
  Bytes out = touchedBuffer(ContentCipher::cipherSize(size));
  const Bytes& input = plaintext(size);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encryptInto(input, 0, out));
  state.SetBytesProcessed(state.iterations() * size);
}

void DecryptRange(benchmark::State& state) {
  std::int64_t size = state.range(0);
  ContentCipher cipher(size, key());
  const Bytes& input = stored(size);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.decryptRange(input, 0, size));
  state.SetBytesProcessed(state.iterations() * size);
}

void DecryptRangeInto(benchmark::State& state) {
  std::int64_t size = state.range(0);
  ContentCipher cipher(size, key());
  Bytes out = touchedBuffer(size);
  const Bytes& input = stored(size);
  for (auto _ : state) benchmark::DoNotOptimize(cipher.decryptRangeInto(input, 0, size, out));
  state.SetBytesProcessed(state.iterations() * size);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  for (std::int64_t size : kSizes) benchmark->Arg(size);
  benchmark->Unit(benchmark::kMillisecond)
      ->MinTime(0.2)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(RawSeal)->Apply(sizes);
BENCHMARK(Encrypt)->Apply(sizes);
BENCHMARK(EncryptInto)->Apply(sizes);
BENCHMARK(RawOpen)->Apply(sizes);
BENCHMARK(DecryptRange)->Apply(sizes);
BENCHMARK(DecryptRangeInto)->Apply(sizes);

}  // namespace
}  // namespace varnel

int main(int argc, char** argv) {
  varnel::initializeInterleaved(argc, argv);
  varnel::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Form {
    const char* name;
    const char* baseline;
    std::optional<double> target;
  };
  const Form forms[] = {{"Encrypt", "RawSeal", std::nullopt},
                        {"EncryptInto", "RawSeal", 0.9},
                        {"DecryptRange", "RawOpen", std::nullopt},
                        {"DecryptRangeInto", "RawOpen", 0.9}};
  for (std::int64_t size : varnel::kSizes) {
    const std::string arg = "/" + std::to_string(size);
    for (const Form& form : forms) {
      reporter.printRatio(form.name + arg, form.baseline + arg, form.target);
    }
  }
  benchmark::Shutdown();
  return 0;
}
