#include "Varnel/platform/base/line_scan.h"

#include <bit>
#include <cstdint>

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
// The middle of a long line with the 32-byte registers of processors that have them (nearly
// every x86-64 processor of the last decade): from `offset`, 64 bytes at a time while none is a
// line end. Returns where it stopped; the high bits of the bytes passed go into `high`.
__attribute__((target("avx2"))) std::size_t skipLongLineAvx2(const char* data, std::size_t size,
                                                             std::size_t offset,
                                                             std::uint32_t& high) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  __m256i highSeen = _mm256_setzero_si256();
  for (; offset + 64 <= size; offset += 64) {
    __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + offset));
    __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + offset + 32));
    __m256i ends = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(first, lf), _mm256_cmpeq_epi8(first, cr)),
        _mm256_or_si256(_mm256_cmpeq_epi8(second, lf), _mm256_cmpeq_epi8(second, cr)));
    if (!_mm256_testz_si256(ends, ends)) break;
    highSeen = _mm256_or_si256(highSeen, _mm256_or_si256(first, second));
  }
  high |= _mm256_movemask_epi8(highSeen) != 0 ? 1u : 0u;
  return offset;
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

// Most lines are short: the first 64 bytes go sixteen at a time, a long line's middle 64 at a
// time while no line end is among them, and its end sixteen at a time again. `high` gathers the
// high bits of the bytes passed (a bit per position in a block: only whether any is set counts).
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
  if (scanBlocks(4)) return found;
  return scanBytes(text, offset, high == 0);
}

#else

}  // namespace

LineScan scanToLineEnd(std::string_view text) { return scanBytes(text, 0, true); }

#endif

}  // namespace varnel
