/*
 * Checks a chunked file cipher in which each MiB of plaintext, or the shorter rest, is sealed on
 * its own and stored with a 16-byte tag. Known hashes fix the stored format first; later tests
 * compare parts, in-place sealing, caller buffers and block reads with the output of a plain
 * encrypt or with slices of the plaintext. The chunk index and a last-chunk flag go into the
 * nonce, so moved or cut-off chunks fail to open. Bad sizes, indexes and ranges give specific
 * invalid-input errors, while stored bytes that do not fit give the authentication error.
 */
#include "Varnel/crypto/content_cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Varnel/platform/base/byte_buffer.h"
#include "Varnel/platform/openssl/sha256.h"
#include "tests/crypto/crypto_test_support.h"

namespace varnel {
namespace {

using testing::errorOf;
using testing::fixedFileKey;
using testing::invalid;
using testing::patternedPlaintext;
using testing::toHex;

constexpr std::int64_t MiB = 1 << 20;

// Copies the half-open range from start to end. Nothing is bounds-checked, so callers must keep 0
// <= start <= end <= size.
Bytes slice(const Bytes& bytes, std::int64_t start, std::int64_t end) {
  return Bytes(bytes.begin() + start, bytes.begin() + end);
}

TEST(ContentCipher, EncryptsToTheKnownStoredBytes) {
  // Sizes lie around the chunk boundary, where the count changes. MiB + 1 needs two chunks and so
  // 1 + 2 * 16 = 33 bytes above a MiB; 3 * MiB + 5 needs four, giving 5 + 4 * 16 = 69.
  struct Case {
    std::int64_t size;
    std::int64_t storedSize;
    const char* storedSha256;
  } cases[] = {
      {0, 16, "edccfd8850895c346696d47b0875b3c0ae4c00c0e140def5b041532c9bb5e7fe"},
      {1, 17, "6284926958323c69371de2b646038bc37bb7144c6e4c1b421797cab6e28bdffa"},
      {MiB - 1, MiB + 15, "fd5090363073309fd955e2a4e83b97fff0b512f1deac2101d075b4c30954f575"},
      {MiB, MiB + 16, "8543e36f9f77e1aef27b5a7509b27d013c8a6966afa103019ae0c70a72fca65d"},
      {MiB + 1, MiB + 33, "7938e6cde4302847ad8c4d5f7543988344f6c7d6c787d0c7ad8743daa6b2b2a0"},
      {3 * MiB + 5, 3 * MiB + 69,
       "0f2a8ace1e96ddc63c1463eef056eaf0449e24365bd1ddb3bb46282dc17b6b89"},
  };
  for (const Case& c : cases) {
    ContentCipher cipher(c.size, fixedFileKey());
    Bytes plaintext = patternedPlaintext(static_cast<std::size_t>(c.size));
    // The second argument is the index of the first chunk in the data, not a byte offset.
    Bytes stored = cipher.encrypt(plaintext, 0);
    EXPECT_EQ(static_cast<std::int64_t>(stored.size()), c.storedSize) << c.size;
    EXPECT_EQ(cipher.cipherSize(), c.storedSize) << c.size;
    // Comparing a hash keeps the expected value short for outputs of several MiB. It can be fixed
    // at all because sealing uses no random input.
    EXPECT_EQ(toHex(sha256(stored)), c.storedSha256) << c.size;
    EXPECT_EQ(cipher.decrypt(stored, 0), plaintext) << c.size;
  }
  // The stored form of the empty file is the tag alone.
  EXPECT_EQ(toHex(ContentCipher(0, fixedFileKey()).encrypt({}, 0)),
            "dc218e0d469cf0e2ebe81ce35c3a4241");
}

TEST(ContentCipher, CountsChunksAndBuildsNoncesFromIndexAndLastFlag) {
  // Zero and negative sizes still count as one chunk, so the count never drops to 0 here; the
  // constructor is what refuses a negative size.
  EXPECT_EQ(ContentCipher::countChunks(-1), 1);
  EXPECT_EQ(ContentCipher::countChunks(0), 1);
  EXPECT_EQ(ContentCipher::countChunks(MiB), 1);
  EXPECT_EQ(ContentCipher::countChunks(MiB + 1), 2);
  EXPECT_EQ(ContentCipher::cipherSize(10 * MiB), 10 * MiB + 160);
  // The first 4 bytes hold the last-chunk flag and the other 8 the index, both big-endian. The
  // same key, index and flag therefore always give the same nonce.
  EXPECT_EQ(toHex(ContentCipher::nonce(0, true)), "000000010000000000000000");
  EXPECT_EQ(toHex(ContentCipher::nonce(2, false)), "000000000000000000000002");
  // Eight different bytes show that the whole 64-bit index is kept and in which order; a small
  // index would not reveal a truncated one.
  EXPECT_EQ(toHex(ContentCipher::nonce(0x0102030405060708, false)), "000000000102030405060708");
  ContentCipher cipher(MiB + 1, fixedFileKey());
  EXPECT_EQ(cipher.plainChunkLength(0), MiB);
  EXPECT_EQ(cipher.plainChunkLength(1), 1);
}

TEST(ContentCipher, RefusesBadKeysSizesAndIndexes) {
  EXPECT_EQ(errorOf([] { ContentCipher(1, SymmetricKey(Bytes(16, 1))); }),
            invalid("file key must be 32 bytes"));
  EXPECT_EQ(errorOf([] { ContentCipher(-1, fixedFileKey()); }), invalid("invalid size"));
  EXPECT_EQ(errorOf([] { ContentCipher(ContentCipher::maximumSize + 1, fixedFileKey()); }),
            invalid("invalid size"));
  // The size has to be checked before the tags are added, since the sum would overflow a signed
  // 64-bit integer.
  EXPECT_EQ(errorOf([] { ContentCipher::cipherSize(std::numeric_limits<std::int64_t>::max()); }),
            invalid("invalid size"));
  // The largest accepted size must still have a stored size that fits; a wrapped sum would come
  // out smaller than the plaintext size.
  EXPECT_GT(ContentCipher::cipherSize(ContentCipher::maximumSize), ContentCipher::maximumSize);

  // Four chunks with indexes 0 to 3, the last one 10 bytes short of a MiB, so a full MiB is right
  // for chunks 0 to 2 and wrong for chunk 3.
  ContentCipher cipher(4 * MiB - 10, fixedFileKey());
  EXPECT_EQ(errorOf([&] { cipher.sealChunk(Bytes(MiB), 4); }), invalid("chunk index out of range"));
  EXPECT_EQ(errorOf([&] { cipher.sealChunk(Bytes(MiB), -1); }),
            invalid("chunk index out of range"));
  EXPECT_EQ(errorOf([&] { cipher.openChunk(Bytes(MiB + 16), 4); }),
            invalid("chunk index out of range"));
  EXPECT_EQ(errorOf([&] { cipher.sealChunk(Bytes(MiB), 3); }), invalid("chunk 3 has wrong length"));
  EXPECT_EQ(errorOf([&] { cipher.sealChunk(Bytes(MiB - 1), 0); }),
            invalid("chunk 0 has wrong length"));
  // The extra byte would begin chunk 1, which must be full because it is not the last chunk.
  EXPECT_EQ(errorOf([&] { cipher.encrypt(Bytes(MiB + 1), 0); }),
            invalid("data does not end on a chunk boundary"));
  // An empty run is valid only for an empty file; here chunk 0 has to hold a full MiB.
  EXPECT_EQ(errorOf([&] { cipher.encrypt({}, 0); }),
            invalid("data does not end on a chunk boundary"));
  EXPECT_EQ(errorOf([&] { cipher.encrypt(Bytes(MiB), 4); }), invalid("chunk index out of range"));
}

TEST(ContentCipher, RefusesTamperedStoredBytesWithoutReturningPlaintext) {
  ContentCipher cipher(3 * MiB, fixedFileKey());
  Bytes plaintext = patternedPlaintext(3 * MiB);
  Bytes stored = cipher.encrypt(plaintext, 0);
  // Takes the cipher as a parameter so that the same stored bytes can also be tried under another
  // key or file size.
  auto decryptError = [&](const ContentCipher& with, const Bytes& bytes, std::int64_t first) {
    return errorOf([&] { with.decrypt(bytes, first); });
  };
  Bytes flippedTag = stored;
  // Chunk 1 starts at MiB + 16 and its tag follows a MiB of data, so this changes byte 3 of that
  // tag.
  flippedTag[MiB + 16 + MiB + 3] ^= 0x10;
  Bytes flippedData = stored;
  // Skipping two stored chunks lands in the data of chunk 2, so the damage is only met after two
  // good chunks.
  flippedData[2 * (MiB + 16) + 7] ^= 0x01;
  Bytes missingByte(stored.begin(), stored.end() - 1);
  Bytes trailingByte = stored;
  trailingByte.push_back(0);
  Bytes swapped = stored;
  // Exchanges stored chunks 0 and 1 whole. Each is still intact with its own tag and fails only
  // because its nonce was built for another index.
  std::swap_ranges(swapped.begin(), swapped.begin() + MiB + 16, swapped.begin() + MiB + 16);
  const ContentCipher& c = cipher;
  EXPECT_EQ(decryptError(c, flippedTag, 0), E2ECryptoError::authentication());
  EXPECT_EQ(decryptError(c, flippedData, 0), E2ECryptoError::authentication());
  EXPECT_EQ(decryptError(c, missingByte, 0), E2ECryptoError::authentication());
  EXPECT_EQ(decryptError(c, trailingByte, 0), E2ECryptoError::authentication());
  EXPECT_EQ(decryptError(c, swapped, 0), E2ECryptoError::authentication());
  // Starting at index 1 gives every chunk the wrong position, and three chunks are more than
  // remain from there. The result is the authentication error, not the index error.
  EXPECT_EQ(decryptError(c, stored, 1), E2ECryptoError::authentication());
  EXPECT_EQ(decryptError(ContentCipher(3 * MiB, SymmetricKey::random()), stored, 0),
            E2ECryptoError::authentication());
  // A smaller cipher takes chunk 1 for the last one, but it was sealed as a full, non-last chunk.
  EXPECT_EQ(
      decryptError(ContentCipher(2 * MiB, fixedFileKey()), slice(stored, 0, 2 * (MiB + 16)), 0),
      E2ECryptoError::authentication());
  EXPECT_EQ(errorOf([&] { cipher.openChunk(slice(stored, 0, MiB + 15), 0); }),
            E2ECryptoError::authentication());
  // 15 bytes cannot even hold a tag, so the length must be checked before the tag is split off.
  EXPECT_EQ(errorOf([&] { ContentCipher::openChunkRaw(Bytes(15), fixedFileKey(), 0, true); }),
            E2ECryptoError::authentication());
  // A later run decrypts on its own.
  EXPECT_EQ(cipher.decrypt(slice(stored, MiB + 16, stored.size()), 1),
            slice(plaintext, MiB, 3 * MiB));
}

TEST(ContentCipher, SealsChunksAndPartsIndependently) {
  std::int64_t size = 2 * MiB + 100;
  ContentCipher cipher(size, fixedFileKey());
  Bytes plaintext = patternedPlaintext(static_cast<std::size_t>(size));
  Bytes whole = cipher.encrypt(plaintext, 0);
  Bytes lastChunk = cipher.sealChunk(slice(plaintext, 2 * MiB, size), 2);
  EXPECT_EQ(lastChunk, slice(whole, 2 * (MiB + 16), whole.size()));
  // The raw form knows no file size, so the caller must pass the right last-chunk flag; a wrong
  // one changes the nonce and with it the stored bytes.
  EXPECT_EQ(ContentCipher::sealChunkRaw(slice(plaintext, 0, MiB), fixedFileKey(), 0, false),
            slice(whole, 0, MiB + 16));
  EXPECT_EQ(cipher.openChunk(lastChunk, 2), slice(plaintext, 2 * MiB, size));

  // The offset decides which chunks are sealed: MiB / MiB = 1 gives chunk 1 as the first. The
  // leading part number does not; another test pairs the number 2 with offset 2 * MiB.
  EXPECT_EQ(cipher.encryptPart(slice(plaintext, MiB, size), {2, MiB, size - MiB}),
            slice(whole, MiB + 16, whole.size()));
  Bytes into(static_cast<std::size_t>(
      size));  // room for the part's two chunks, less than the whole file's three
  std::size_t written =
      cipher.encryptPartInto(slice(plaintext, MiB, size), {2, MiB, size - MiB}, into);
  // Only the returned count of bytes is meaningful; here it is MiB + 16 + 100 + 16, and the rest
  // of the buffer is left out of the comparison.
  EXPECT_EQ(slice(into, 0, written), slice(whole, MiB + 16, whole.size()));
  // One full chunk needs MiB + 16 bytes of output, so room for the plaintext alone is not enough.
  EXPECT_EQ(
      errorOf([&] {
        cipher.encryptPartInto(slice(plaintext, 0, MiB), {1, 0, MiB}, std::span(into).first(MiB));
      }),
      invalid("output buffer too small"));
  EXPECT_EQ(errorOf([&] {
              cipher.encryptPartInto(slice(plaintext, 1, MiB + 1), {1, 1, MiB}, into);
            }),
            invalid("part is not chunk-aligned"));
  EXPECT_EQ(errorOf([&] {
              cipher.encryptPart(slice(plaintext, 1, MiB + 1), {1, 1, MiB});
            }),
            invalid("part is not chunk-aligned"));
  // The part is aligned here, but the data is one byte shorter than the length it states, and that
  // is refused with the same error.
  EXPECT_EQ(errorOf([&] {
              cipher.encryptPart(slice(plaintext, 0, MiB - 1), {1, 0, MiB});
            }),
            invalid("part is not chunk-aligned"));
  // Offset 0 is aligned, but 100 bytes end inside chunk 0, and only the last chunk of the file may
  // be short.
  EXPECT_EQ(errorOf([&] {
              cipher.encryptPart(slice(plaintext, 0, 100), {1, 0, 100});
            }),
            invalid("data does not end on a chunk boundary"));
}

TEST(ContentCipher, SealsAPartInPlaceToTheSameStoredBytes) {
  const std::int64_t size = 3 * MiB + 100;
  ContentCipher cipher(size, fixedFileKey());
  Bytes plaintext = patternedPlaintext(static_cast<std::size_t>(size));
  struct Case {
    const char* name;
    std::int64_t fileSize;
    UploadPart part;
  } cases[] = {
      {"first part", size, {1, 0, 2 * MiB}},
      {"last part, short last chunk", size, {2, 2 * MiB, MiB + 100}},
      {"whole file", size, {1, 0, size}},
      {"empty file", 0, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentCipher fileCipher(c.fileSize, fixedFileKey());
    Bytes partPlaintext = slice(plaintext, c.part.offset, c.part.offset + c.part.length);
    // The buffer holds stale bytes from an earlier part; each chunk is filled where it is stored.
    Bytes buffer(static_cast<std::size_t>(size + 4 * 16), 0xee);
    std::int64_t filled = 0;
    std::size_t written =
        fileCipher.sealPartInPlace(c.part, buffer, [&](std::span<std::uint8_t> at) {
          std::copy_n(partPlaintext.begin() + filled, at.size(), at.begin());
          filled += static_cast<std::int64_t>(at.size());
        });
    // Catches a chunk that is skipped or asked for twice. For the empty file the total must stay
    // 0.
    EXPECT_EQ(filled, c.part.length);
    EXPECT_EQ(slice(buffer, 0, static_cast<std::int64_t>(written)),
              fileCipher.encryptPart(partPlaintext, c.part));
  }
  // Refusals come before anything is asked for or written.
  auto refusal = [&](const UploadPart& part, std::size_t room) {
    Bytes buffer(room, 0xee);
    bool filled = false;
    E2ECryptoError error = errorOf([&] {
      cipher.sealPartInPlace(part, buffer, [&](std::span<std::uint8_t>) { filled = true; });
    });
    EXPECT_FALSE(filled);
    EXPECT_EQ(buffer, Bytes(room, 0xee));
    return error;
  };
  EXPECT_EQ(refusal({1, 1, MiB}, 2 * MiB), invalid("part is not chunk-aligned"));
  // Two chunks need 2 * MiB + 32 bytes, so this room is one byte short.
  EXPECT_EQ(refusal({1, 0, 2 * MiB}, 2 * MiB + 31), invalid("output buffer too small"));
  EXPECT_EQ(refusal({1, 0, 100}, MiB), invalid("data does not end on a chunk boundary"));
  // Offset 8 * MiB means chunk 8, while this file has only chunks 0 to 3.
  EXPECT_EQ(refusal({9, 8 * MiB, MiB}, 2 * MiB), invalid("chunk index out of range"));
}

TEST(ContentCipher, SizesPartsInStoredBytes) {
  // 16 chunks add 16 * 16 = 256 bytes to 16,777,216.
  EXPECT_EQ(ContentCipher::cipherPartSize(16 * MiB), 16'777'472);
  for (std::int64_t bad : {std::int64_t{0}, -MiB, 16 * MiB + 1}) {
    EXPECT_EQ(errorOf([&] { ContentCipher::cipherPartSize(bad); }),
              invalid("partSize must be a whole MiB"));
  }
  // Part sizes go in as plaintext and come out as stored offsets and lengths. 40 chunks split into
  // 16, 16 and 8, numbered from 1, and each part begins where the one before it ends.
  std::vector<UploadPart> parts = ContentCipher::cipherParts(40 * MiB, 16 * MiB);
  std::vector<UploadPart> expected = {{1, 0, 16 * (MiB + 16)},
                                      {2, 16 * (MiB + 16), 16 * (MiB + 16)},
                                      {3, 32 * (MiB + 16), 8 * (MiB + 16)}};
  EXPECT_EQ(parts, expected);
  // An empty file still yields one part, because its lone tag has to be uploaded.
  EXPECT_EQ(ContentCipher::cipherParts(0, 16 * MiB), (std::vector<UploadPart>{{1, 0, 16}}));
  EXPECT_EQ(ContentCipher::cipherParts(MiB + 1, 16 * MiB),
            (std::vector<UploadPart>{{1, 0, MiB + 33}}));
}

TEST(CipherRange, MapsPlaintextRangesToTheStoredChunksThatHoldThem) {
  // A range is given as first chunk, last chunk inclusive, then stored start and exclusive end.
  // Plaintext bytes MiB - 1 and MiB lie in chunks 0 and 1, so both are needed whole: 2 * 1,048,592
  // = 2,097,184. A chunk cannot be authenticated from a piece of it.
  struct Case {
    std::int64_t size, start, end;
    CipherRange range;
  } cases[] = {
      {10 * MiB, 0, 1, {0, 0, 0, 1'048'592}},
      {10 * MiB, MiB - 1, MiB + 1, {0, 1, 0, 2'097'184}},
      {1'048'577, 1'048'576, 1'048'577, {1, 1, 1'048'592, 1'048'609}},
      {10 * MiB, 3 * MiB, 4 * MiB, {3, 3, 3 * (MiB + 16), 4 * (MiB + 16)}},
      {5, 0, 5, {0, 0, 0, 21}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentCipher::cipherRange(c.size, c.start, c.end), c.range) << c.start;
  }
  // HTTP byte ranges include their last byte, so the exclusive end goes down by one.
  EXPECT_EQ(byteRangeHeader({0, 1, 0, 2'097'184}), "bytes=0-2097183");
  // An empty file has no valid range. Otherwise start must be at least 0, end must be greater than
  // start, and end may not pass the size.
  for (auto [size, start, end] : {std::tuple<std::int64_t, std::int64_t, std::int64_t>{0, 0, 1},
                                  {0, 0, 0},
                                  {10, -1, 5},
                                  {10, 5, 5},
                                  {10, 6, 5},
                                  {10, 0, 11}}) {
    EXPECT_EQ(errorOf([size = size, start = start, end = end] {
                ContentCipher::cipherRange(size, start, end);
              }),
              invalid("invalid plaintext range"))
        << size << " " << start << " " << end;
  }
  // Block 2 would cover plaintext from 8 to 12 MiB but is cut at the file's 10 MiB, which leaves
  // chunks 8 and 9.
  EXPECT_EQ(ContentCipher::blockCipherRange(10 * MiB, 2, 4 * MiB),
            (CipherRange{8, 9, 8 * (MiB + 16), 10 * (MiB + 16)}));
}

TEST(ContentCipher, DecryptsEachBlockToExactlyItsSliceOfThePlaintext) {
  std::int64_t size = 3 * MiB + 5;
  ContentCipher cipher(size, fixedFileKey());
  Bytes plaintext = patternedPlaintext(static_cast<std::size_t>(size));
  Bytes stored = cipher.encrypt(plaintext, 0);
  // Block sizes need not be multiples of a chunk. Block 5 of 1000 bytes is plaintext 5000 to 6000
  // inside chunk 0, and block 1 of 1.5 MiB runs from the middle of chunk 1 to the end of chunk 2.
  struct Case {
    const char* what;
    std::int64_t blockIndex, blockSize;
  } cases[] = {
      {"whole file in one block", 0, 4 * MiB},
      {"one whole chunk", 1, MiB},
      {"the tail chunk", 3, MiB},
      {"a tail block shorter than its size", 1, 2 * MiB},
      {"inside one chunk", 5, 1000},
      {"across a chunk boundary", 1, MiB + MiB / 2},
      {"the last byte", size - 1, 1},
      {"the first byte", 0, 1},
  };
  // One buffer for every block, as a range fetcher's worker keeps it; it starts dirty.
  Bytes buffer(4 * MiB, 0xee);
  for (const Case& c : cases) {
    CipherRange range = ContentCipher::blockCipherRange(size, c.blockIndex, c.blockSize);
    std::int64_t start = c.blockIndex * c.blockSize;
    // Works out the expected end independently of the cipher; a last block stops at the file size.
    std::int64_t end = std::min(size, start + c.blockSize);
    Bytes fetched = slice(stored, range.cipherStart, range.cipherEnd);
    EXPECT_EQ(cipher.decryptRange(fetched, c.blockIndex, c.blockSize), slice(plaintext, start, end))
        << c.what;
    // The block's own bytes land at the front of the buffer even when it starts in the middle of a
    // chunk, and the returned length counts only those bytes.
    std::size_t length = cipher.decryptRangeInto(fetched, c.blockIndex, c.blockSize, buffer);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)),
              slice(plaintext, start, end))
        << c.what;
    // The same stored bytes handed over in pieces, as a download brings them: pieces of a tag's
    // length, pieces that cut tags in two, and one piece.
    for (std::size_t piece : {std::size_t{16}, std::size_t{16'381}, fetched.size()}) {
      // The buffer still holds the right answer from the run before, which would hide an opener
      // that wrote nothing.
      std::fill(buffer.begin(), buffer.end(), 0xee);
      ContentCipher::BlockOpener opener(cipher, c.blockIndex, c.blockSize, buffer);
      EXPECT_EQ(opener.range(), range) << c.what;
      for (std::size_t at = 0; at < fetched.size(); at += piece) {
        opener.take(ByteView(fetched).subspan(at, std::min(piece, fetched.size() - at)));
      }
      length = opener.finish();
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)),
                slice(plaintext, start, end))
          << c.what << ", pieces of " << piece;
    }
  }
  // A buffer one byte short of the chunks of a range is refused.
  EXPECT_EQ(errorOf([&] {
              cipher.decryptRangeInto(slice(stored, 0, 2 * (MiB + 16)), 0, 2 * MiB,
                                      std::span(buffer).first(2 * MiB - 1));
            }),
            invalid("output buffer too small"));
  // The first chunk count or offset must not be computed from an unchecked product: half the
  // 64-bit maximum times 4 overflows. Block 1 of 4 MiB starts past 3 * MiB + 5, and a block
  // starting exactly at the size has no bytes.
  struct Bad {
    const char* what;
    std::int64_t blockIndex, blockSize;
  } refused[] = {
      {"empty block", 0, 0},
      {"negative block size", 0, -MiB},
      {"negative index", -1, MiB},
      {"past the end", 1, 4 * MiB},
      {"starting at the end", size, 1},
      {"overflowing start", std::numeric_limits<std::int64_t>::max() / 2, 4},
  };
  for (const Bad& c : refused) {
    // The stored bytes do not match these blocks either, so this error shows that the range is
    // checked before the data.
    EXPECT_EQ(errorOf([&] { cipher.decryptRange(stored, c.blockIndex, c.blockSize); }),
              invalid("invalid plaintext range"))
        << c.what;
  }
  // Stored bytes that are not exactly the block's cipher range.
  EXPECT_EQ(errorOf([&] { cipher.decryptRange(slice(stored, 0, MiB + 15), 0, MiB); }),
            E2ECryptoError::authentication());
  // Extra stored bytes are refused, not ignored, although the first MiB + 16 of them are exactly
  // the block asked for.
  EXPECT_EQ(errorOf([&] { cipher.decryptRange(stored, 0, MiB); }),
            E2ECryptoError::authentication());
}

TEST(ContentCipher, ABlockOpenerRefusesTamperedMissingAndExtraBytesAndWipesWhatDidNotOpen) {
  ContentCipher cipher(3 * MiB, fixedFileKey());
  Bytes stored = cipher.encrypt(patternedPlaintext(3 * MiB), 0);
  ByteBuffer buffer(3 * MiB);
  auto zeroes = [&](std::int64_t from, std::int64_t to) {
    return std::all_of(buffer.begin() + from, buffer.begin() + to, [](auto b) { return b == 0; });
  };

  // A flipped byte in the second chunk: the first chunk opened, the second is wiped, and every
  // later call fails.
  Bytes flipped = stored;
  flipped[MiB + 16 + 7] ^= 0x01;
  ContentCipher::BlockOpener tampered(cipher, 0, 3 * MiB, buffer);
  // One call hands over exactly one stored chunk, so chunk 0 is complete and opens before the
  // damaged one arrives.
  tampered.take(ByteView(flipped).first(MiB + 16));
  EXPECT_EQ(errorOf([&] { tampered.take(ByteView(flipped).subspan(MiB + 16, MiB + 16)); }),
            E2ECryptoError::authentication());
  EXPECT_TRUE(zeroes(MiB, 2 * MiB));
  // Only the chunk that failed is wiped; the plaintext of chunks opened earlier stays in the
  // buffer.
  EXPECT_FALSE(zeroes(0, MiB));
  // These are the true bytes of chunk 2, yet they are refused: after one failure the opener cannot
  // be resumed, and a new one is needed.
  EXPECT_EQ(errorOf([&] { tampered.take(ByteView(stored).subspan(2 * (MiB + 16))); }),
            E2ECryptoError::authentication());
  EXPECT_EQ(errorOf([&] { tampered.finish(); }), E2ECryptoError::authentication());

  // Missing the last byte: nothing of the unfinished chunk stays.
  ContentCipher::BlockOpener cut(cipher, 0, 3 * MiB, buffer);
  // A short last piece is no error yet, since more bytes could follow. Only finish can tell that
  // the chunk is incomplete, so it must be called before the block is used.
  cut.take(ByteView(stored).first(stored.size() - 1));
  EXPECT_EQ(errorOf([&] { cut.finish(); }), E2ECryptoError::authentication());
  EXPECT_TRUE(zeroes(2 * MiB, 3 * MiB));

  // A byte after the range.
  ContentCipher::BlockOpener longer(cipher, 1, MiB, buffer);
  Bytes extra = slice(stored, MiB + 16, 2 * (MiB + 16) + 1);
  // The block is one stored chunk of MiB + 16 bytes; the byte beyond it fails in take itself,
  // without waiting for finish.
  EXPECT_EQ(errorOf([&] { longer.take(extra); }), E2ECryptoError::authentication());

  // Too small a buffer, and a block outside the file, before anything is taken.
  EXPECT_EQ(errorOf([&] {
              ContentCipher::BlockOpener(cipher, 0, 2 * MiB, std::span(buffer).first(2 * MiB - 1));
            }),
            invalid("output buffer too small"));
  EXPECT_EQ(errorOf([&] {
              ContentCipher::BlockOpener(cipher, std::numeric_limits<std::int64_t>::max() / 2, 4,
                                         buffer);
            }),
            invalid("invalid plaintext range"));
}

TEST(ContentCipher, EncryptsAndDecryptsIntoACallersBufferAsTheAllocatingForms) {
  std::int64_t size = 2 * MiB + 7;
  ContentCipher cipher(size, fixedFileKey());
  Bytes plaintext = patternedPlaintext(static_cast<std::size_t>(size));
  Bytes stored = cipher.encrypt(plaintext, 0);
  Bytes buffer(3 * MiB, 0xee);
  EXPECT_EQ(cipher.encryptInto(plaintext, 0, buffer), stored.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(stored.size())),
            stored);
  // Decrypts over the stored bytes left by encryptInto. Both calls return the bytes written: 2 *
  // MiB + 55 with three tags, then 2 * MiB + 7.
  EXPECT_EQ(cipher.decryptInto(stored, 0, buffer), plaintext.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)), plaintext);
  // Too small a buffer is refused before anything is written into it.
  Bytes small(stored.size() - 1, 0xee);
  EXPECT_EQ(errorOf([&] { cipher.encryptInto(plaintext, 0, small); }),
            invalid("output buffer too small"));
  EXPECT_EQ(small, Bytes(stored.size() - 1, 0xee));
  // Decryption needs room for the plaintext only, so the limit is size bytes and not the stored
  // size; this span is one byte below it.
  EXPECT_EQ(errorOf([&] { cipher.decryptInto(stored, 0, std::span(small).first(size - 1)); }),
            invalid("output buffer too small"));
}

TEST(ContentCipher, EmptyFileIsOneEmptyChunkAndHasNoRanges) {
  ContentCipher cipher(0, fixedFileKey());
  EXPECT_EQ(cipher.chunkCount(), 1);
  Bytes stored = cipher.encrypt({}, 0);
  EXPECT_EQ(stored.size(), 16u);
  EXPECT_TRUE(cipher.decrypt(stored, 0).empty());
  // The same stored bytes open with decrypt, but block 0 has no plaintext byte to start at, so an
  // empty file has to be read without ranges.
  EXPECT_EQ(errorOf([&] { cipher.decryptRange(stored, 0, 4 * MiB); }),
            invalid("invalid plaintext range"));
}

}  // namespace
}  // namespace varnel
