// Varnel/crypto/content_cipher.h
//
// The stored format of file contents. The plaintext of size S is cut into chunkCount =
// max(1, ceil(S / 1 MiB)) chunks of 1 MiB, the last holding the rest (an empty file has one empty
// chunk). Chunk i is stored at offset i * (1 MiB + 16) as its AES-256-GCM ciphertext followed by
// its 16-byte tag, nothing else, under the file's content key, with
//
//   nonce = 00 00 00 | last-chunk flag (1 for the last chunk, else 0) | i as 8 big-endian bytes
//   additional data = the content label (versioned_label.h), the same for every chunk
//
// so the stored size is S + 16 * chunkCount and any byte range can be fetched and opened alone.
// `CipherRange` maps a plaintext range to the stored bytes that hold it.
//
// Sizes are 64-bit; sizes above `ContentCipher::maximumSize` (just under 2^63) are refused with
// E2ECryptoError::invalidInput("invalid size"), so that no computation here overflows.

#ifndef VARNEL_CRYPTO_CONTENT_CIPHER_H_
#define VARNEL_CRYPTO_CONTENT_CIPHER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "Varnel/crypto/upload_math.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/openssl/aes_gcm.h"
#include "Varnel/platform/openssl/symmetric_key.h"

namespace varnel {

// The stored bytes that hold a plaintext range. A value type: comparable, hashable.
struct CipherRange {
  std::int64_t firstChunk = 0;   // chunk of the range's first byte
  std::int64_t lastChunk = 0;    // chunk of the range's last byte
  std::int64_t cipherStart = 0;  // first stored byte to fetch
  std::int64_t cipherEnd = 0;    // stored byte after the last one to fetch

  std::int64_t cipherLength() const { return cipherEnd - cipherStart; }
  friend bool operator==(const CipherRange&, const CipherRange&) = default;
};

struct CipherRangeHash {
  std::size_t operator()(const CipherRange& range) const noexcept;
};

// The HTTP Range value of `range`: "bytes=<cipherStart>-<cipherEnd - 1>".
std::string byteRangeHeader(const CipherRange& range);

// One file's content: its plaintext size and content key. Immutable; one value may encrypt and
// decrypt from any number of threads at once. Each call that handles several chunks sets up the
// key once for all of them.
class ContentCipher final {
 public:
  static constexpr std::int64_t chunkSize = 1'048'576;
  static constexpr std::int64_t tagLength = 16;
  static constexpr std::int64_t cipherChunkSize = chunkSize + tagLength;
  static constexpr std::size_t nonceLength = 12;
  // The largest plaintext size whose stored size still fits in 63 bits.
  static constexpr std::int64_t maximumSize =
      std::numeric_limits<std::int64_t>::max() / cipherChunkSize * chunkSize;

  // A slice of a run of chunks, borrowed from the data it was split from.
  struct ChunkSlice {
    std::int64_t index = 0;
    ByteView bytes;
  };

  // Throws E2ECryptoError::invalidInput: "file key must be 32 bytes" when the key is not 256
  // bits; then "invalid size" when `size` is negative or above `maximumSize`.
  ContentCipher(std::int64_t size, SymmetricKey key);

  std::int64_t size() const { return size_; }
  std::int64_t chunkCount() const { return chunkCount_; }
  const SymmetricKey& key() const { return key_; }

  // max(1, ceil(max(size, 0) / 1 MiB)).
  static std::int64_t countChunks(std::int64_t size);
  // size + 16 * countChunks(size). Throws invalidInput("invalid size") above `maximumSize`.
  static std::int64_t cipherSize(std::int64_t size);
  std::int64_t cipherSize() const { return cipherSize(size_); }

  // The plaintext length of chunk `index`: min(1 MiB, size - index * 1 MiB).
  // Throws invalidInput("chunk index out of range") outside [0, chunkCount).
  std::int64_t plainChunkLength(std::int64_t index) const;

  // The nonce of chunk `index` (at least 0, else invalidInput("chunk index out of range")).
  static std::array<std::uint8_t, nonceLength> nonce(std::int64_t index, bool last);

  // Seals one plaintext chunk: ciphertext followed by tag. Throws invalidInput "chunk index out
  // of range", or "chunk <index> has wrong length" when the length is not the chunk's.
  Bytes sealChunk(ByteView plaintext, std::int64_t index) const;

  // Opens one stored chunk. Throws invalidInput("chunk index out of range"); authentication for a
  // wrong length or a failed tag check.
  Bytes openChunk(ByteView stored, std::int64_t index) const;

  // Seal and open with an explicit key, index and flag, checking nothing else. sealChunkRaw
  // throws CryptoProviderError when the provider fails (a key that is not 32 bytes);
  // openChunkRaw throws authentication for every failure, including input under 16 bytes.
  static Bytes sealChunkRaw(ByteView plaintext, const SymmetricKey& key, std::int64_t index,
                            bool last);
  static Bytes openChunkRaw(ByteView stored, const SymmetricKey& key, std::int64_t index,
                            bool last);

  // Cuts `data`, starting at chunk `firstIndex`, into whole chunks of plaintext (`overhead` 0) or
  // of stored bytes (`overhead` 16). The slices borrow from `data`. Throws invalidInput("chunk
  // index out of range") for a first index outside [0, chunkCount); when the slices do not cover
  // the data exactly, invalidInput("data does not end on a chunk boundary") for plaintext and
  // authentication for stored bytes.
  std::vector<ChunkSlice> splitChunks(ByteView data, std::int64_t firstIndex,
                                      std::int64_t overhead) const;

  // Seals a run of whole plaintext chunks starting at chunk `firstIndex`; returns the stored
  // bytes of those chunks back to back. Throws as splitChunks and sealChunk.
  Bytes encrypt(ByteView plaintext, std::int64_t firstIndex) const;

  // Opens a run of whole stored chunks starting at chunk `firstIndex`. Either every chunk opens
  // or it throws (as splitChunks and openChunk) and returns nothing.
  Bytes decrypt(ByteView stored, std::int64_t firstIndex) const;

  // `encrypt` and `decrypt` into the front of a buffer the caller keeps (one per worker, reused
  // for every part or range, so that no call touches fresh memory). Return the number of bytes
  // written. Throw as `encrypt` and `decrypt`, and invalidInput("output buffer too small") when
  // `out` cannot hold the result, before writing anything. A failed decryption may leave any
  // bytes in `out`.
  std::size_t encryptInto(ByteView plaintext, std::int64_t firstIndex,
                          std::span<std::uint8_t> out) const;
  std::size_t decryptInto(ByteView stored, std::int64_t firstIndex,
                          std::span<std::uint8_t> out) const;

  // Seals the plaintext of one upload part. Throws invalidInput("part is not chunk-aligned")
  // when the offset is not a multiple of 1 MiB or the data is not the part's length; then as
  // `encrypt`. The part number is not used.
  Bytes encryptPart(ByteView plaintext, const UploadPart& part) const;

  // `encryptPart` into the front of a caller's buffer (as `encryptInto`); returns the number of
  // bytes written. Throws as `encryptPart`, and invalidInput("output buffer too small") when `out`
  // cannot hold the part's stored bytes.
  std::size_t encryptPartInto(ByteView plaintext, const UploadPart& part,
                              std::span<std::uint8_t> out) const;

  // Seals one upload part straight in the buffer it is sent from, with no buffer for its
  // plaintext: for each of the part's chunks in turn, `fill` writes the chunk's plaintext at the
  // chunk's stored place in `out` (chunk k of the part at k * cipherChunkSize; `fill` gets exactly
  // the plaintext's length), and the chunk is sealed where it lies, its tag after it, while its
  // bytes are still in the processor's cache. Gives the stored bytes of `encryptPart` and returns
  // their number. Throws invalidInput("part is not chunk-aligned") when the offset is not a
  // multiple of 1 MiB, invalidInput("output buffer too small") when `out` cannot hold the part's
  // stored bytes, then as `encrypt` for a part that does not fit the file's chunks (all before
  // `fill` is called), and what `fill` throws.
  std::size_t sealPartInPlace(const UploadPart& part, std::span<std::uint8_t> out,
                              const std::function<void(std::span<std::uint8_t>)>& fill) const;

  // The stored size of a part of `partSize` plaintext bytes. Throws invalidInput("partSize must
  // be a whole MiB") unless it is a positive multiple of 1 MiB; "invalid size" above
  // `maximumSize`.
  static std::int64_t cipherPartSize(std::int64_t partSize);

  // UploadMath::parts(size, partSize) in stored bytes. Throws invalidInput("invalid size") above
  // `maximumSize`.
  static std::vector<UploadPart> cipherParts(std::int64_t size, std::int64_t partSize);

  // The stored bytes that hold plaintext [start, end) of a file of `size` bytes. Throws
  // invalidInput("invalid size") above `maximumSize`; invalidInput("invalid plaintext range")
  // unless 0 <= start < end <= size.
  static CipherRange cipherRange(std::int64_t size, std::int64_t start, std::int64_t end);

  // The cipher range of plaintext block `blockIndex` of `blockSize` bytes (the last block may
  // be shorter). Throws as cipherRange; a negative index, a block size below 1, or a block past
  // the end is an invalid plaintext range.
  static CipherRange blockCipherRange(std::int64_t size, std::int64_t blockIndex,
                                      std::int64_t blockSize);

  // Opens the stored bytes of one block (as fetched for blockCipherRange of this cipher's size)
  // and returns exactly the plaintext of that block, also when the block size is not a whole
  // number of chunks. Throws invalidInput("invalid plaintext range"); authentication when the
  // stored bytes are not exactly the block's cipher range or do not open.
  Bytes decryptRange(ByteView stored, std::int64_t blockIndex, std::int64_t blockSize) const;

  // `decryptRange` into the front of a caller's buffer, which must hold the whole chunks of the
  // range (the stored size less 16 bytes per chunk), else invalidInput("output buffer too
  // small"). Returns the block's length.
  std::size_t decryptRangeInto(ByteView stored, std::int64_t blockIndex, std::int64_t blockSize,
                               std::span<std::uint8_t> out) const;

  // `decryptRangeInto` for stored bytes that arrive in pieces, so that they need not be collected
  // first: each chunk's plaintext is written to `out` as its bytes arrive and is checked once its
  // tag has come. Nothing in `out` may be used before `finish` has returned.
  //
  //   BlockOpener opener(cipher, index, 4 << 20, out);   // fetch opener.range()
  //   for (ByteView piece : received) opener.take(piece);
  //   std::size_t length = opener.finish();
  class BlockOpener final {
   public:
    // Throws as blockCipherRange, then invalidInput("output buffer too small") unless `out` holds
    // the whole chunks of the block's range (as for decryptRangeInto). `cipher` and `out` must
    // outlive the opener.
    BlockOpener(const ContentCipher& cipher, std::int64_t blockIndex, std::int64_t blockSize,
                std::span<std::uint8_t> out);

    // The stored bytes to take, in order.
    const CipherRange& range() const noexcept { return range_; }

    // Takes the next stored bytes of the range. Throws E2ECryptoError::authentication when a
    // chunk does not open (its plaintext in `out` is wiped) or when bytes beyond the range come;
    // every later call then throws it again.
    void take(ByteView stored);

    // Once the whole range has come and opened, moves the block's bytes to the front of `out`
    // (when it does not start on a chunk) and returns the block's length. Throws authentication
    // when the range is not complete or a chunk did not open.
    std::size_t finish();

   private:
    void beginChunk();
    void endChunk();
    [[noreturn]] void fail();

    const ContentCipher& cipher_;
    const CipherRange range_;  // first: it checks the block before anything is computed from it
    const std::int64_t blockStart_;
    const std::int64_t blockLength_;
    const std::span<std::uint8_t> out_;
    AesGcm aes_;
    std::int64_t chunk_ = 0;          // the chunk whose bytes come next
    std::size_t chunkStart_ = 0;      // where its plaintext starts in `out_`
    std::size_t written_ = 0;         // plaintext bytes written to `out_`
    std::size_t ciphertextLeft_ = 0;  // of the current chunk, before its tag
    std::array<std::uint8_t, tagLength> tag_{};
    std::size_t tagFilled_ = 0;
    bool complete_ = false;  // every chunk of the range opened
    bool failed_ = false;
  };

 private:
  void sealSlices(const std::vector<ChunkSlice>& slices, std::span<std::uint8_t> out) const;
  void openSlices(const std::vector<ChunkSlice>& slices, std::span<std::uint8_t> out) const;
  // The block's cipher range; throws authentication unless `stored` is exactly its length.
  CipherRange checkedRange(ByteView stored, std::int64_t blockIndex, std::int64_t blockSize) const;

  std::int64_t size_;
  std::int64_t chunkCount_;
  SymmetricKey key_;
};

}  // namespace varnel

#endif  // VARNEL_CRYPTO_CONTENT_CIPHER_H_
