#include "Varnel/platform/base/line_scan.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace varnel {
namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The bytes from `offset` on, one at a time.
LineScan scanBytes(std::string_view text, std::size_t offset, bool ascii) {
  for (; offset < text.size(); ++offset) {
    char c = text[offset];
    if (isLineEnd(c)) return {offset, ascii};
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  return {text.size(), ascii};
}

// The bytes from `offset` on, one at a time, copied to `out` up to the line end.
LineScan copyBytes(const char* data, std::size_t size, std::size_t offset, char* out, bool ascii) {
  for (; offset < size; ++offset) {
    char c = data[offset];
    if (isLineEnd(c)) return {offset, ascii};
    out[offset] = c;
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  return {size, ascii};
}

#if defined(__SSE2__)

struct BlockMasks {
  std::uint32_t ends;  // one bit per line-end byte
  std::uint32_t high;  // one bit per byte with its high bit set
};

BlockMasks masksOf(const char* at) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(
              _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)))),
          static_cast<std::uint32_t>(_mm_movemask_epi8(block))};
}

// Whether any of the 64 bytes at `at` is a line end; when none is, their high bits go into
// `high`.
bool hasLineEnd64(const char* at, __m128i& high) {
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  __m128i ends = _mm_setzero_si128();
  __m128i blocksHigh = _mm_setzero_si128();
  for (int part = 0; part < 4; ++part) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at) + part);
    ends = _mm_or_si128(ends, _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)));
    blocksHigh = _mm_or_si128(blocksHigh, block);
  }
  if (_mm_movemask_epi8(ends) != 0) return true;
  high = _mm_or_si128(high, blocksHigh);
  return false;
}

#if defined(__x86_64__)
// A byte is a line end when a table lookup by its low four bits gives the byte itself: the table
// holds 0x0A and 0x0D at their own places and 0x80, which no lookup can equal, elsewhere; a byte
// with its high bit set looks up 0. One lookup and one compare per register, where comparing with
// CR and with LF apart takes three steps.
__attribute__((target("avx2"))) inline __m256i lineEndsAvx2(__m256i bytes) {
  const __m256i table =
      _mm256_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, '\n', -128, -128,
                       '\r', -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                       '\n', -128, -128, '\r', -128, -128);
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes);
}

// From `offset`, 128 bytes at a time while none is a line end, stored to `out` at the same
// offsets when `copy`; the bytes passed are or-ed into `highSeen`. Returns where it stopped.
template <bool copy>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline std::size_t strideAvx2(
    const char* data, std::size_t size, std::size_t offset, char* out, __m256i& highSeen) {
  for (; offset + 128 <= size; offset += 128) {
    const auto* at = reinterpret_cast<const __m256i*>(data + offset);
    __m256i a = _mm256_loadu_si256(at);
    __m256i b = _mm256_loadu_si256(at + 1);
    __m256i c = _mm256_loadu_si256(at + 2);
    __m256i d = _mm256_loadu_si256(at + 3);
    __m256i ends = _mm256_or_si256(_mm256_or_si256(lineEndsAvx2(a), lineEndsAvx2(b)),
                                   _mm256_or_si256(lineEndsAvx2(c), lineEndsAvx2(d)));
    if (!_mm256_testz_si256(ends, ends)) break;
    if constexpr (copy) {
      auto* to = reinterpret_cast<__m256i*>(out + offset);
      _mm256_storeu_si256(to, a);
      _mm256_storeu_si256(to + 1, b);
      _mm256_storeu_si256(to + 2, c);
      _mm256_storeu_si256(to + 3, d);
    }
    highSeen =
        _mm256_or_si256(highSeen, _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)));
  }
  return offset;
}

// The middle of a long line with the 32-byte registers of processors that have them (nearly
// every x86-64 processor of the last decade): from `offset`, 128 bytes at a time while none is a
// line end. Returns where it stopped; whether a byte passed had its high bit set goes into
// `high`.
__attribute__((target("avx2"))) std::size_t skipLongLineAvx2(const char* data, std::size_t size,
                                                             std::size_t offset,
                                                             std::uint32_t& high) {
  __m256i highSeen = _mm256_setzero_si256();
  offset = strideAvx2<false>(data, size, offset, nullptr, highSeen);
  high |= _mm256_movemask_epi8(highSeen) != 0 ? 1u : 0u;
  return offset;
}

// copyToLineEnd with the 32-byte registers: 128 bytes at a time are looked at and, when none is a
// line end, stored, so that a long line is read once; the last blocks 32 bytes at a time. After
// the first block the stores are aligned (a store across two cache lines costs twice, and they
// outweigh the loads), the first block's bytes stored again as needed. The block with the line
// end is stored whole, which is cheaper than a copy of its first bytes.
__attribute__((target("avx2"))) LineScan copyToLineEndAvx2(const char* data, std::size_t size,
                                                           char* out) {
  __m256i highSeen = _mm256_setzero_si256();
  std::size_t offset = 0;
  if (size >= 32) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), block);
    auto ends = static_cast<std::uint32_t>(_mm256_movemask_epi8(lineEndsAvx2(block)));
    if (ends != 0) {
      int at = std::countr_zero(ends);
      auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(block));
      return {static_cast<std::size_t>(at), (high & ((1u << at) - 1)) == 0};
    }
    highSeen = block;
    offset = 32 - (reinterpret_cast<std::uintptr_t>(out) & 31);
  }
  offset = strideAvx2<true>(data, size, offset, out, highSeen);
  std::uint32_t high = static_cast<std::uint32_t>(_mm256_movemask_epi8(highSeen));
  for (; offset + 32 <= size; offset += 32) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + offset));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + offset), block);
    auto ends = static_cast<std::uint32_t>(_mm256_movemask_epi8(lineEndsAvx2(block)));
    auto blockHigh = static_cast<std::uint32_t>(_mm256_movemask_epi8(block));
    if (ends != 0) {
      int at = std::countr_zero(ends);
      high |= blockHigh & ((1u << at) - 1);
      return {offset + static_cast<std::size_t>(at), high == 0};
    }
    high |= blockHigh;
  }
  return copyBytes(data, size, offset, out, high == 0);
}

bool hasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// The middle of a long line: from `offset`, 64 bytes at a time while none is a line end.
std::size_t skipLongLine(const char* data, std::size_t size, std::size_t offset,
                         std::uint32_t& high) {
#if defined(__x86_64__)
  if (hasAvx2()) return skipLongLineAvx2(data, size, offset, high);
#endif
  __m128i highSeen = _mm_setzero_si128();
  while (offset + 64 <= size && !hasLineEnd64(data + offset, highSeen)) offset += 64;
  high |= static_cast<std::uint32_t>(_mm_movemask_epi8(highSeen));
  return offset;
}

}  // namespace

// Most lines are short: the first 64 bytes go sixteen at a time, a long line's middle 64 or 128 at
// a time while no line end is among them, and its end sixteen at a time again (up to 128 bytes).
// `high` gathers the high bits of the bytes passed (a bit per position in a block: only whether any
// is set counts).
LineScan scanToLineEnd(std::string_view text) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::uint32_t high = 0;
  std::size_t offset = 0;
  LineScan found{};
  // At most `blocks` blocks of sixteen bytes from `offset`; true once the line end is found.
  auto scanBlocks = [&](std::size_t blocks) {
    for (; blocks > 0 && offset + 16 <= size; --blocks, offset += 16) {
      BlockMasks masks = masksOf(data + offset);
      if (masks.ends != 0) {
        int at = std::countr_zero(masks.ends);
        high |= masks.high & ((1u << at) - 1);
        found = {offset + static_cast<std::size_t>(at), high == 0};
        return true;
      }
      high |= masks.high;
    }
    return false;
  };
  if (scanBlocks(4)) return found;
  offset = skipLongLine(data, size, offset, high);
  if (scanBlocks(8)) return found;
  return scanBytes(text, offset, high == 0);
}

LineScan copyToLineEnd(std::string_view text, char* out) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__x86_64__)
  if (hasAvx2()) return copyToLineEndAvx2(data, size, out);
#endif
  std::uint32_t high = 0;
  std::size_t offset = 0;
  for (; offset + 16 <= size; offset += 16) {
    BlockMasks masks = masksOf(data + offset);
    std::memcpy(out + offset, data + offset, 16);
    if (masks.ends != 0) {
      int at = std::countr_zero(masks.ends);
      high |= masks.high & ((1u << at) - 1);
      return {offset + static_cast<std::size_t>(at), high == 0};
    }
    high |= masks.high;
  }
  return copyBytes(data, size, offset, out, high == 0);
}

namespace {

// The masks of 64 bytes, four blocks of sixteen bytes at a time.
struct NarrowMasks {
  static void of64(const char* at, std::uint64_t& ends, std::uint64_t& high) {
    ends = 0;
    high = 0;
    for (int part = 0; part < 4; ++part) {
      BlockMasks masks = masksOf(at + 16 * part);
      ends |= std::uint64_t{masks.ends} << (16 * part);
      high |= std::uint64_t{masks.high} << (16 * part);
    }
  }
};
using DefaultMasks = NarrowMasks;

#if defined(__x86_64__)
// The same, two blocks of 32 bytes at a time.
struct WideMasks {
  __attribute__((target("avx2"))) static void of64(const char* at, std::uint64_t& ends,
                                                   std::uint64_t& high) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at) + 1);
    ends = static_cast<std::uint32_t>(_mm256_movemask_epi8(lineEndsAvx2(low))) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(lineEndsAvx2(upper)))}
               << 32;
    high = static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(upper))} << 32;
  }
};
#endif

}  // namespace

#else

}  // namespace

LineScan scanToLineEnd(std::string_view text) { return scanBytes(text, 0, true); }

LineScan copyToLineEnd(std::string_view text, char* out) {
  return copyBytes(text.data(), text.size(), 0, out, true);
}

namespace {

struct ByteMasks {
  static void of64(const char* at, std::uint64_t& ends, std::uint64_t& high) {
    ends = 0;
    high = 0;
    for (unsigned index = 0; index < 64; ++index) {
      ends |= std::uint64_t{isLineEnd(at[index])} << index;
      high |= std::uint64_t{static_cast<unsigned char>(at[index]) >= 0x80} << index;
    }
  }
};
using DefaultMasks = ByteMasks;

}  // namespace

#endif

// Past the text's end the bytes are zero, which is neither a line end nor a high byte.
template <class Masks>
[[gnu::always_inline]] inline void LineEnds::loadWith(std::size_t at) {
  alignas(32) char tail[64];
  const char* data = text_.data() + at;
  if (text_.size() - at < 64) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, data, text_.size() - at);
    data = tail;
  }
  Masks::of64(data, ends_, high_);
  block_ = at;
}

// The block at hand holds no line end after `from`: the next block is loaded. At the text's end
// the line is unfinished, which is an answer too.
template <class Masks>
[[gnu::always_inline]] inline LineScan LineEnds::nextInNextBlockWith(std::size_t from) {
  const std::size_t size = text_.size();
  bool high = false;
  std::size_t at = from;
  if (from >= block_ && from - block_ < 64) {
    high = (high_ >> (from - block_)) != 0;
    at = block_ + 64;
  }
  if (at >= size) return {size, !high};
  loadWith<Masks>(at);
  if (ends_ == 0) {
    if (size - at > 64) return {kLongLine, false};
    return {size, !high && high_ == 0};  // an unfinished line
  }
  int end = std::countr_zero(ends_);
  high = high || (high_ & ((std::uint64_t{1} << end) - 1)) != 0;
  return {at + static_cast<std::size_t>(end), !high};
}

#if defined(__x86_64__) && defined(__SSE2__)
__attribute__((target("avx2"))) void LineEnds::loadWide(std::size_t at) { loadWith<WideMasks>(at); }

__attribute__((target("avx2"))) LineScan LineEnds::nextInNextBlockWide(std::size_t from) {
  return nextInNextBlockWith<WideMasks>(from);
}
#else
void LineEnds::loadWide(std::size_t at) { loadWith<DefaultMasks>(at); }

LineScan LineEnds::nextInNextBlockWide(std::size_t from) {
  return nextInNextBlockWith<DefaultMasks>(from);
}
#endif

bool LineEnds::hasWideRegisters() {
#if defined(__x86_64__) && defined(__SSE2__)
  return hasAvx2();
#else
  return false;
#endif
}

// The masks of the wide registers where the processor has them, in one call per block.
void LineEnds::load(std::size_t at) {
  if (wide_) return loadWide(at);
  loadWith<DefaultMasks>(at);
}

LineScan LineEnds::nextInNextBlock(std::size_t from) {
  return nextInNextBlockWith<DefaultMasks>(from);
}

// The block at hand holds no line end after `from`: the next one or two blocks are looked at
// (short lines end there), and a longer line goes to scanToLineEnd's long stride; the block at
// its end is loaded for the lines after it.
LineScan LineEnds::nextFromBlocks(std::size_t from) {
  const std::size_t size = text_.size();
  if (from >= size) return {size, true};
  bool high = false;
  std::size_t at = from;
  if (from >= block_ && from - block_ < 64) {
    high = (high_ >> (from - block_)) != 0;
    at = block_ + 64;
  }
  for (int blocks = 0; blocks < 2; ++blocks) {
    if (at >= size) return {size, !high};
    load(at);
    if (ends_ != 0) {
      int end = std::countr_zero(ends_);
      high = high || (high_ & ((std::uint64_t{1} << end) - 1)) != 0;
      return {at + static_cast<std::size_t>(end), !high};
    }
    high = high || high_ != 0;
    at += 64;
  }
  if (at >= size) return {size, !high};
  LineScan rest = scanToLineEnd(text_.substr(at));
  std::size_t end = at + rest.end;
  if (end < size) load(end);
  return {end, !high && rest.ascii};
}

}  // namespace varnel
