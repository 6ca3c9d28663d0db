/*
 * Encrypts file content in chunks, each sealed on its own with AES-GCM and followed by its tag, so
 * that a byte range can be opened without the rest of the file. Whole buffers go through
 * splitChunks, which cuts them at chunk boundaries, and then through sealSlices or openSlices. The
 * static size functions translate plaintext sizes, ranges and upload parts into stored ones.
 * BlockOpener decrypts one block from stored bytes that arrive in pieces: `take` is called until
 * the range is complete, then `finish` gives the block's length.
 */
#include "Varnel/crypto/content_cipher.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "Varnel/crypto/byte_coding.h"
#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/versioned_label.h"
#include "Varnel/platform/base/hasher.h"
#include "Varnel/platform/openssl/aes_gcm.h"

namespace varnel {
namespace {

constexpr std::size_t kTag = static_cast<std::size_t>(ContentCipher::tagLength);

// Built on first use and shared from then on. Sealing and opening must pass the same label bytes,
// or no stored chunk opens.
const VersionedLabel& contentLabel() {
  static const VersionedLabel label = versionedLabel(PurposeWord::content);
  return label;
}

E2ECryptoError invalidSize() { return E2ECryptoError::invalidInput("invalid size"); }
E2ECryptoError indexOutOfRange() {
  return E2ECryptoError::invalidInput("chunk index out of range");
}
E2ECryptoError invalidRange() { return E2ECryptoError::invalidInput("invalid plaintext range"); }
E2ECryptoError outputTooSmall() { return E2ECryptoError::invalidInput("output buffer too small"); }

void checkSize(std::int64_t size) {
  if (size > ContentCipher::maximumSize) throw invalidSize();
}

// Seals one chunk into `out` (plaintext length + 16 bytes) with a cipher already keyed.
void sealInto(AesGcm& cipher, ByteView plaintext, std::int64_t index, bool last,
              std::span<std::uint8_t> out) {
  auto nonce = ContentCipher::nonce(index, last);
  // The tag goes directly behind the ciphertext, where openInto looks for it. `plaintext` may be
  // the front of `out` itself, as it is in sealPartInPlace.
  cipher.seal(nonce, contentLabel().bytes(), plaintext, out.first(plaintext.size()),
              out.subspan(plaintext.size()).first<kTag>());
}

// Opens one stored chunk (at least 16 bytes) into `out`; throws authentication on failure.
void openInto(AesGcm& cipher, ByteView stored, std::int64_t index, bool last,
              std::span<std::uint8_t> out) {
  auto nonce = ContentCipher::nonce(index, last);
  // The subtraction would wrap for fewer than 16 bytes, so callers rule that out first:
  // openChunkRaw by its own check, openSlices because each slice includes a tag.
  ByteView ciphertext = stored.first(stored.size() - kTag);
  if (!cipher.open(nonce, contentLabel().bytes(), ciphertext, stored.last(kTag), out)) {
    throw E2ECryptoError::authentication();
  }
}

void requireChunkAligned(ByteView plaintext, const UploadPart& part) {
  // An aligned offset makes `part.offset / chunkSize` the exact index of the first chunk. Whether
  // the end also falls on a boundary is left to splitChunks.
  if (part.offset % ContentCipher::chunkSize != 0 ||
      static_cast<std::int64_t>(plaintext.size()) != part.length) {
    throw E2ECryptoError::invalidInput("part is not chunk-aligned");
  }
}

}  // namespace

std::size_t CipherRangeHash::operator()(const CipherRange& range) const noexcept {
  return Hasher()
      .combine(range.firstChunk)
      .combine(range.lastChunk)
      .combine(range.cipherStart)
      .combine(range.cipherEnd)
      .finalize();
}

std::string byteRangeHeader(const CipherRange& range) {
  // HTTP ranges include their last byte while `cipherEnd` is exclusive: 0 and 100 become
  // "bytes=0-99".
  return "bytes=" + std::to_string(range.cipherStart) + "-" + std::to_string(range.cipherEnd - 1);
}

// The chunk count is computed before the size is checked; a negative size merely counts as 1
// there, and the check below then throws.
ContentCipher::ContentCipher(std::int64_t size, SymmetricKey key)
    : size_(size), chunkCount_(countChunks(size)), key_(std::move(key)) {
  if (key_.byteCount() != keyLength) {
    throw E2ECryptoError::invalidInput("file key must be 32 bytes");
  }
  if (size < 0 || size > maximumSize) throw invalidSize();
}

std::int64_t ContentCipher::countChunks(std::int64_t size) {
  // Rounds up without adding to `size`: chunkSize bytes make 1 chunk, chunkSize + 1 make 2. An
  // empty file has one empty chunk, so it too carries a tag.
  return size <= chunkSize ? 1 : (size - 1) / chunkSize + 1;
}

std::int64_t ContentCipher::cipherSize(std::int64_t size) {
  checkSize(size);
  // One tag per chunk: size 0 is stored as 16 bytes, chunkSize + 1 as chunkSize + 33.
  return size + tagLength * countChunks(size);
}

std::int64_t ContentCipher::plainChunkLength(std::int64_t index) const {
  if (index < 0 || index >= chunkCount_) throw indexOutOfRange();
  // Only the file's last chunk can be short: with size chunkSize + 10, index 0 gives chunkSize and
  // index 1 gives 10.
  return std::min(chunkSize, size_ - index * chunkSize);
}

std::array<std::uint8_t, ContentCipher::nonceLength> ContentCipher::nonce(std::int64_t index,
                                                                          bool last) {
  if (index < 0) throw indexOutOfRange();
  std::array<std::uint8_t, nonceLength> nonce{};
  // The flag makes a file cut off after a full chunk fail to open: that chunk was sealed with 0
  // here and would be opened with 1. As index and flag fix the whole nonce, a key must not seal
  // two different contents, because GCM breaks when a nonce repeats under one key.
  nonce[3] = last ? 1 : 0;
  storeBigEndian64(std::span(nonce).last<8>(), static_cast<std::uint64_t>(index));
  return nonce;
}

Bytes ContentCipher::sealChunk(ByteView plaintext, std::int64_t index) const {
  std::int64_t expected = plainChunkLength(index);
  if (static_cast<std::int64_t>(plaintext.size()) != expected) {
    throw E2ECryptoError::invalidInput("chunk " + std::to_string(index) + " has wrong length");
  }
  return sealChunkRaw(plaintext, key_, index, index == chunkCount_ - 1);
}

Bytes ContentCipher::openChunk(ByteView stored, std::int64_t index) const {
  std::int64_t expected = plainChunkLength(index) + tagLength;
  // A wrong length counts as damaged data, like a bad tag, whereas an index outside the file has
  // already thrown invalidInput above.
  if (static_cast<std::int64_t>(stored.size()) != expected) throw E2ECryptoError::authentication();
  return openChunkRaw(stored, key_, index, index == chunkCount_ - 1);
}

Bytes ContentCipher::sealChunkRaw(ByteView plaintext, const SymmetricKey& key, std::int64_t index,
                                  bool last) {
  // The raw forms know no file size, so the caller vouches for the length and for `last`.
  AesGcm cipher(key.bytes());
  Bytes out(plaintext.size() + kTag);
  sealInto(cipher, plaintext, index, last, out);
  return out;
}

Bytes ContentCipher::openChunkRaw(ByteView stored, const SymmetricKey& key, std::int64_t index,
                                  bool last) {
  // Tested before `nonce` and the subtraction below, so that a negative index or a too short input
  // is also reported as an authentication failure.
  if (stored.size() < kTag || index < 0 || key.byteCount() != keyLength) {
    throw E2ECryptoError::authentication();
  }
  AesGcm cipher(key.bytes());
  Bytes out(stored.size() - kTag);
  openInto(cipher, stored, index, last, out);
  return out;
}

// Walks the chunks from `firstIndex` and cuts `data` to their expected lengths, with `overhead` 0
// for plaintext and the tag length for stored bytes. For size 2 * chunkSize + 10, `firstIndex` 1
// and chunkSize + 10 plaintext bytes, it gives chunk 1 whole and chunk 2 with 10 bytes.
std::vector<ContentCipher::ChunkSlice> ContentCipher::splitChunks(ByteView data,
                                                                  std::int64_t firstIndex,
                                                                  std::int64_t overhead) const {
  if (firstIndex < 0 || firstIndex >= chunkCount_) throw indexOutOfRange();
  std::vector<ChunkSlice> slices;
  ByteView rest = data;
  for (std::int64_t index = firstIndex; index < chunkCount_; ++index) {
    auto length = static_cast<std::size_t>(plainChunkLength(index) + overhead);
    if (length > rest.size()) break;
    slices.push_back({index, rest.first(length)});
    rest = rest.subspan(length);
    if (rest.empty()) break;
  }
  // Leftover bytes mean a partial chunk or data past the end of the file. No slices means empty
  // data for a file that is not empty; an empty file still yields its one empty slice.
  if (slices.empty() || !rest.empty()) {
    // Misaligned plaintext is the caller's mistake, misaligned stored bytes are damaged data.
    if (overhead == 0) {
      throw E2ECryptoError::invalidInput("data does not end on a chunk boundary");
    }
    throw E2ECryptoError::authentication();
  }
  return slices;
}

Bytes ContentCipher::encrypt(ByteView plaintext, std::int64_t firstIndex) const {
  std::vector<ChunkSlice> slices = splitChunks(plaintext, firstIndex, 0);
  Bytes out(plaintext.size() + kTag * slices.size());
  sealSlices(slices, out);
  return out;
}

Bytes ContentCipher::decrypt(ByteView stored, std::int64_t firstIndex) const {
  std::vector<ChunkSlice> slices = splitChunks(stored, firstIndex, tagLength);
  Bytes out(stored.size() - kTag * slices.size());
  openSlices(slices, out);
  return out;
}

std::size_t ContentCipher::encryptInto(ByteView plaintext, std::int64_t firstIndex,
                                       std::span<std::uint8_t> out) const {
  std::vector<ChunkSlice> slices = splitChunks(plaintext, firstIndex, 0);
  std::size_t length = plaintext.size() + kTag * slices.size();
  // Checked before the first chunk is sealed, so a buffer that is too small is left untouched.
  if (out.size() < length) throw outputTooSmall();
  sealSlices(slices, out.first(length));
  return length;
}

std::size_t ContentCipher::decryptInto(ByteView stored, std::int64_t firstIndex,
                                       std::span<std::uint8_t> out) const {
  std::vector<ChunkSlice> slices = splitChunks(stored, firstIndex, tagLength);
  std::size_t length = stored.size() - kTag * slices.size();
  if (out.size() < length) throw outputTooSmall();
  openSlices(slices, out.first(length));
  return length;
}

void ContentCipher::sealSlices(const std::vector<ChunkSlice>& slices,
                               std::span<std::uint8_t> out) const {
  AesGcm cipher(key_.bytes());
  for (const ChunkSlice& slice : slices) {
    std::size_t length = slice.bytes.size() + kTag;
    // The last flag comes from the chunk count of the file, not from the end of `slices`: the
    // final chunk of a middle part is not the last one.
    sealInto(cipher, slice.bytes, slice.index, slice.index == chunkCount_ - 1, out.first(length));
    out = out.subspan(length);
  }
}

// Throws at the first chunk that does not open, when the chunks before it are already in `out`; a
// caller of decryptInto must then discard the buffer.
void ContentCipher::openSlices(const std::vector<ChunkSlice>& slices,
                               std::span<std::uint8_t> out) const {
  AesGcm cipher(key_.bytes());
  for (const ChunkSlice& slice : slices) {
    std::size_t length = slice.bytes.size() - kTag;
    openInto(cipher, slice.bytes, slice.index, slice.index == chunkCount_ - 1, out.first(length));
    out = out.subspan(length);
  }
}

Bytes ContentCipher::encryptPart(ByteView plaintext, const UploadPart& part) const {
  requireChunkAligned(plaintext, part);
  return encrypt(plaintext, part.offset / chunkSize);
}

std::size_t ContentCipher::encryptPartInto(ByteView plaintext, const UploadPart& part,
                                           std::span<std::uint8_t> out) const {
  requireChunkAligned(plaintext, part);
  return encryptInto(plaintext, part.offset / chunkSize, out);
}

std::size_t ContentCipher::sealPartInPlace(
    const UploadPart& part, std::span<std::uint8_t> out,
    const std::function<void(std::span<std::uint8_t>)>& fill) const {
  // The plaintext does not exist yet, so only the part's own numbers can be checked here.
  if (part.offset % chunkSize != 0 || part.length < 0) {
    throw E2ECryptoError::invalidInput("part is not chunk-aligned");
  }
  const auto storedLength =
      static_cast<std::size_t>(part.length + tagLength * countChunks(part.length));
  // Comes before the view below, which must lie within `out`.
  if (out.size() < storedLength) throw outputTooSmall();
  // splitChunks only measures: the view stands for the plaintext's length, none of it is read.
  std::vector<ChunkSlice> chunks = splitChunks(
      ByteView(out.data(), static_cast<std::size_t>(part.length)), part.offset / chunkSize, 0);
  AesGcm cipher(key_.bytes());
  std::size_t written = 0;
  for (const ChunkSlice& chunk : chunks) {
    std::span<std::uint8_t> place = out.subspan(written, chunk.bytes.size() + kTag);
    std::span<std::uint8_t> plaintext = place.first(chunk.bytes.size());
    // Each chunk is filled and sealed before the next is asked for, and its ciphertext replaces
    // the plaintext in the same place. `fill` therefore runs once per chunk, in file order, and
    // gets an empty span for an empty file.
    fill(plaintext);
    sealInto(cipher, plaintext, chunk.index, chunk.index == chunkCount_ - 1, place);
    written += place.size();
  }
  return written;
}

std::int64_t ContentCipher::cipherPartSize(std::int64_t partSize) {
  if (partSize <= 0 || partSize % chunkSize != 0) {
    throw E2ECryptoError::invalidInput("partSize must be a whole MiB");
  }
  checkSize(partSize);
  // Exact because the part is whole chunks: a part of 8 chunks is stored as 8 * cipherChunkSize.
  return partSize / chunkSize * cipherChunkSize;
}

std::vector<UploadPart> ContentCipher::cipherParts(std::int64_t size, std::int64_t partSize) {
  checkSize(size);
  std::vector<UploadPart> parts = UploadMath::parts(size, partSize);
  for (UploadPart& part : parts) {
    // A plaintext part at 2 * chunkSize with 10 bytes becomes one at 2 * cipherChunkSize with 26.
    part.offset = part.offset / chunkSize * cipherChunkSize;
    part.length += tagLength * countChunks(part.length);
  }
  return parts;
}

CipherRange ContentCipher::cipherRange(std::int64_t size, std::int64_t start, std::int64_t end) {
  checkSize(size);
  // `end` is exclusive and an empty range is refused, so an empty file has no valid range.
  if (start < 0 || start >= end || end > size) throw invalidRange();
  CipherRange range;
  range.firstChunk = start / chunkSize;
  // The chunk of the last byte wanted: `end` equal to chunkSize still needs only chunk 0,
  // chunkSize + 1 needs chunk 1 as well.
  range.lastChunk = (end - 1) / chunkSize;
  range.cipherStart = range.firstChunk * cipherChunkSize;
  // The file's last stored chunk may be short: with size chunkSize + 10, a range reaching chunk 1
  // ends at chunkSize + 42, not at 2 * cipherChunkSize.
  range.cipherEnd = std::min((range.lastChunk + 1) * cipherChunkSize, cipherSize(size));
  return range;
}

CipherRange ContentCipher::blockCipherRange(std::int64_t size, std::int64_t blockIndex,
                                            std::int64_t blockSize) {
  checkSize(size);
  std::int64_t start = 0;
  // The product is tested for overflow before `start` is compared with the size.
  if (blockIndex < 0 || blockSize < 1 || __builtin_mul_overflow(blockIndex, blockSize, &start) ||
      start >= size) {
    throw invalidRange();
  }
  // Clips the last block without computing `start + blockSize`, which could overflow. Size 10 with
  // blocks of 4 gives block 2 the bytes 8 up to 10.
  return cipherRange(size, start, start + std::min(blockSize, size - start));
}

Bytes ContentCipher::decryptRange(ByteView stored, std::int64_t blockIndex,
                                  std::int64_t blockSize) const {
  CipherRange range = checkedRange(stored, blockIndex, blockSize);
  Bytes chunks(stored.size() -
               kTag * static_cast<std::size_t>(range.lastChunk - range.firstChunk + 1));
  // The buffer first has to hold each touched chunk whole, then shrinks to the block itself.
  chunks.resize(decryptRangeInto(stored, blockIndex, blockSize, chunks));
  return chunks;
}

std::size_t ContentCipher::decryptRangeInto(ByteView stored, std::int64_t blockIndex,
                                            std::int64_t blockSize,
                                            std::span<std::uint8_t> out) const {
  // Rejects a wrong total length before anything is decrypted.
  checkedRange(stored, blockIndex, blockSize);
  BlockOpener opener(*this, blockIndex, blockSize, out);
  opener.take(stored);
  return opener.finish();
}

CipherRange ContentCipher::checkedRange(ByteView stored, std::int64_t blockIndex,
                                        std::int64_t blockSize) const {
  CipherRange range = blockCipherRange(size_, blockIndex, blockSize);
  if (static_cast<std::int64_t>(stored.size()) != range.cipherLength()) {
    throw E2ECryptoError::authentication();
  }
  return range;
}

// ---- BlockOpener ---------------------------------------------------------------------------

ContentCipher::BlockOpener::BlockOpener(const ContentCipher& cipher, std::int64_t blockIndex,
                                        std::int64_t blockSize, std::span<std::uint8_t> out)
    : cipher_(cipher),
      range_(blockCipherRange(cipher.size(), blockIndex, blockSize)),
      blockStart_(blockIndex * blockSize),  // the range exists, so this cannot overflow
      blockLength_(std::min(blockSize, cipher.size() - blockStart_)),
      out_(out),
      aes_(cipher.key().bytes()),
      chunk_(range_.firstChunk) {
  // Room is needed for whole chunks, not just the block, because a tag can only be checked over
  // all of its chunk.
  const auto chunks = static_cast<std::size_t>(range_.lastChunk - range_.firstChunk + 1);
  if (out_.size() < static_cast<std::size_t>(range_.cipherLength()) - kTag * chunks) {
    throw outputTooSmall();
  }
  beginChunk();
}

void ContentCipher::BlockOpener::beginChunk() {
  ciphertextLeft_ = static_cast<std::size_t>(cipher_.plainChunkLength(chunk_));
  // Marks where `fail` starts wiping; it is set before the cipher can refuse.
  chunkStart_ = written_;
  tagFilled_ = 0;
  if (!aes_.beginOpen(nonce(chunk_, chunk_ == cipher_.chunkCount() - 1), contentLabel().bytes())) {
    fail();
  }
}

// Accepts pieces cut anywhere, even inside a tag: 10 tag bytes now and 6 in the next call complete
// it. Plaintext reaches `out` before its tag is checked, so nothing there may be used until
// `finish` returns.
void ContentCipher::BlockOpener::take(ByteView stored) {
  if (failed_) throw E2ECryptoError::authentication();
  while (!stored.empty()) {
    if (complete_) fail();  // more than the range
    if (ciphertextLeft_ > 0) {
      const std::size_t length = std::min(ciphertextLeft_, stored.size());
      if (!aes_.continueOpen(stored.first(length), out_.subspan(written_, length))) fail();
      written_ += length;
      ciphertextLeft_ -= length;
      stored = stored.subspan(length);
      continue;
    }
    // Takes no more than the tag still lacks, leaving the bytes of the next chunk in `stored`.
    const std::size_t length = std::min(kTag - tagFilled_, stored.size());
    std::memcpy(tag_.data() + tagFilled_, stored.data(), length);
    tagFilled_ += length;
    stored = stored.subspan(length);
    if (tagFilled_ == kTag) endChunk();
  }
}

void ContentCipher::BlockOpener::endChunk() {
  if (!aes_.finishOpen(tag_)) fail();
  if (chunk_ == range_.lastChunk) {
    complete_ = true;
  } else {
    ++chunk_;
    beginChunk();
  }
}

void ContentCipher::BlockOpener::fail() {
  // From here on `take` and `finish` both throw. Earlier chunks stay in the buffer, as their own
  // tags have matched.
  failed_ = true;
  // Plaintext of the chunk that did not open, or that never finished, must not be left behind.
  std::fill(out_.begin() + static_cast<std::ptrdiff_t>(chunkStart_),
            out_.begin() + static_cast<std::ptrdiff_t>(written_), std::uint8_t{0});
  throw E2ECryptoError::authentication();
}

std::size_t ContentCipher::BlockOpener::finish() {
  // Input that stopped short is treated like a bad tag, and the unfinished chunk is wiped.
  if (failed_ || !complete_) fail();
  // A block size that is not whole chunks leaves chunk bytes outside the block on either side.
  const auto skip = static_cast<std::size_t>(blockStart_ - range_.firstChunk * chunkSize);
  const auto length = static_cast<std::size_t>(blockLength_);
  // With blocks of one and a half chunks, block 1 starts half a chunk into chunk 1, so the block
  // moves down by that half. The two regions can overlap, hence memmove. A second call would shift
  // the data again, so `finish` is called once.
  if (skip > 0) std::memmove(out_.data(), out_.data() + skip, length);
  return length;
}

}  // namespace varnel
