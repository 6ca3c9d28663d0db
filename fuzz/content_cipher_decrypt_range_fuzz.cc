// ContentCipher::decryptRange on arbitrary sizes, blocks and stored bytes. The first 13 bytes
// choose the mode, the file size, the block index and the block size; the rest is the stored
// bytes (mode 0) or the plaintext to seal (mode 1). Arbitrary bytes must fail only with
// E2ECryptoError; sealed bytes must give back exactly the block's slice of the plaintext, also
// when they are opened in pieces (their size chosen by the first byte).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Varnel/crypto/content_cipher.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/platform/base/byte_buffer.h"

namespace {

std::int64_t readInt(const std::uint8_t* data, int bytes) {
  std::int64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | data[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  if (size < 13) return 0;
  static const SymmetricKey key(Bytes(32, 0x17));
  bool sealed = data[0] & 1;
  // Signed reads so that negative and huge values are tried as well.
  auto blockIndex = static_cast<std::int64_t>(static_cast<std::int32_t>(readInt(data + 1, 4)));
  auto blockSize = static_cast<std::int64_t>(static_cast<std::int32_t>(readInt(data + 5, 4)));
  // Mostly small files, which run fast; every fourth input spans up to three chunks and a bit.
  std::int64_t fileSize = readInt(data + 9, 4) % ((data[0] & 6) == 0 ? (3 << 20) + 4096 : 4096);
  ByteView rest(data + 13, size - 13);
  try {
    if (!sealed) {
      ContentCipher cipher(fileSize, key);
      cipher.decryptRange(rest, blockIndex, blockSize);
      std::abort();  // arbitrary bytes never authenticate
    }
    // Small blocks of the input as plaintext, repeated up to the file size.
    Bytes plaintext(static_cast<std::size_t>(fileSize));
    for (std::size_t i = 0; !rest.empty() && i < plaintext.size(); i += rest.size()) {
      std::memcpy(plaintext.data() + i, rest.data(), std::min(rest.size(), plaintext.size() - i));
    }
    ContentCipher cipher(fileSize, key);
    Bytes stored = cipher.encrypt(plaintext, 0);
    CipherRange range = ContentCipher::blockCipherRange(fileSize, blockIndex, blockSize);
    ByteView fetched = ByteView(stored).subspan(static_cast<std::size_t>(range.cipherStart),
                                                static_cast<std::size_t>(range.cipherLength()));
    Bytes block = cipher.decryptRange(fetched, blockIndex, blockSize);
    std::int64_t start = blockIndex * blockSize;
    std::int64_t end = std::min(fileSize, start + blockSize);
    if (static_cast<std::int64_t>(block.size()) != end - start ||
        !std::equal(block.begin(), block.end(), plaintext.begin() + start)) {
      std::abort();
    }
    // The same block opened in pieces, as a download hands them over.
    const std::size_t piece = 1 + static_cast<std::size_t>(data[0] >> 3) * 997;
    ByteBuffer pieces(fetched.size() -
                      static_cast<std::size_t>(ContentCipher::tagLength *
                                               (range.lastChunk - range.firstChunk + 1)));
    ContentCipher::BlockOpener opener(cipher, blockIndex, blockSize, pieces);
    for (std::size_t at = 0; at < fetched.size(); at += piece) {
      opener.take(fetched.subspan(at, std::min(piece, fetched.size() - at)));
    }
    if (opener.finish() != block.size() ||
        !std::equal(block.begin(), block.end(), pieces.begin())) {
      std::abort();
    }
  } catch (const E2ECryptoError&) {
  }
  return 0;
}
