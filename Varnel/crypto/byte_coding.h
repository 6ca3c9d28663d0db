// Varnel/crypto/byte_coding.h
//
// Byte-order coding and bounds-checked parsing for the binary formats. Integers are written and
// read most significant byte first; the reader never reads past its input and reports short
// input instead. Nothing here casts structures onto buffers.

#ifndef VARNEL_CRYPTO_BYTE_CODING_H_
#define VARNEL_CRYPTO_BYTE_CODING_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "Varnel/platform/base/bytes.h"

namespace varnel {

// Writes `value` as 8 big-endian bytes into `out`.
constexpr void storeBigEndian64(std::span<std::uint8_t, 8> out, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

// Reads 4 big-endian bytes.
constexpr std::uint32_t loadBigEndian32(std::span<const std::uint8_t, 4> in) {
  return std::uint32_t{in[0]} << 24 | std::uint32_t{in[1]} << 16 | std::uint32_t{in[2]} << 8 |
         std::uint32_t{in[3]};
}

// Reads a byte string front to back. Borrowing: the input must outlive the reader and the views
// it returns. Not thread-safe.
class ByteReader final {
 public:
  explicit ByteReader(ByteView input) : rest_(input) {}

  // The next `count` bytes, or nothing (and no progress) when fewer remain.
  std::optional<ByteView> take(std::size_t count) {
    if (count > rest_.size()) return std::nullopt;
    ByteView piece = rest_.first(count);
    rest_ = rest_.subspan(count);
    return piece;
  }

  // The next byte, or nothing at the end.
  std::optional<std::uint8_t> takeByte() {
    std::optional<ByteView> piece = take(1);
    if (!piece) return std::nullopt;
    return (*piece)[0];
  }

  // Everything that is left but the last `keep` bytes, or nothing when fewer than `keep` remain.
  std::optional<ByteView> takeAllBut(std::size_t keep) {
    if (keep > rest_.size()) return std::nullopt;
    return take(rest_.size() - keep);
  }

  std::size_t remaining() const { return rest_.size(); }

 private:
  ByteView rest_;
};

// Packs values of a few bits each, most significant bit first, into bytes. Not thread-safe.
class BitWriter final {
 public:
  // Appends the low `count` bits of `value` (count at most 32), most significant first.
  void write(std::uint32_t value, int count) {
    for (int bit = count - 1; bit >= 0; --bit) {
      if (bitCount_ % 8 == 0) bytes_.push_back(0);
      if ((value >> bit) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bitCount_ % 8));
      ++bitCount_;
    }
  }

  // The bits so far; a last partial byte is filled with zero bits.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t bitCount_ = 0;
};

// Reads values of a few bits each, most significant bit first, from bytes. Borrowing: the bytes
// must outlive the reader. Not thread-safe.
class BitReader final {
 public:
  explicit BitReader(ByteView bytes) : bytes_(bytes) {}

  // The next `count` bits (at most 32) as a number, or nothing (and no progress) when fewer
  // remain.
  std::optional<std::uint32_t> read(int count) {
    if (position_ + static_cast<std::size_t>(count) > bytes_.size() * 8) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
      value = value << 1 | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
    }
    return value;
  }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
};

}  // namespace varnel

#endif  // VARNEL_CRYPTO_BYTE_CODING_H_
