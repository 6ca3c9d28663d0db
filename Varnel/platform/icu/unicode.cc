#include "Varnel/platform/icu/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace varnel::unicode {
namespace {

// Length of the well-formed sequence at the start of `text`, or 0 when it is ill-formed.
std::size_t sequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  auto continuation = [&](std::size_t i, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  std::uint8_t lead = byte(0);
  if (lead <= 0x7F) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal subpart at the start of `text`, which holds an ill-formed sequence: the
// longest start of a well-formed sequence, and at least the first byte.
std::size_t maximalSubpartLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(0);
  std::size_t needed = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 1;
  std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  std::size_t length = 1;
  while (length < needed && length < text.size() && byte(length) >= low && byte(length) <= high) {
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

// The offset of the first byte at or after `offset` that is not ASCII, or the size of `text`.
// Looks at 32 bytes at a time where the processor has vector registers, else eight: outside
// text is mostly ASCII, and long runs of it (event data) pass at memory speed.
std::size_t skipAscii(std::string_view text, std::size_t offset) {
#if defined(__SSE2__)
  while (offset + 32 <= text.size()) {
    const auto* block = reinterpret_cast<const __m128i*>(text.data() + offset);
    __m128i either = _mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1));
    if (_mm_movemask_epi8(either) != 0) break;  // a byte with its high bit set
    offset += 32;
  }
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (offset + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + offset, sizeof word);
    if ((word & kHighBits) != 0) break;
    offset += sizeof word;
  }
  while (offset < text.size() && static_cast<std::uint8_t>(text[offset]) < 0x80) ++offset;
  return offset;
}

void checkIcu(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// ICU takes 32-bit lengths; longer texts are refused rather than cut.
icu::StringPiece piece(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw std::length_error("text too long for the Unicode services");
  }
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

bool isWhitespace(UChar32 scalar) {
  return scalar == 0x09 || u_charType(scalar) == U_SPACE_SEPARATOR;
}

bool isWhitespaceOrNewline(UChar32 scalar) {
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
  std::int8_t category = u_charType(scalar);
  return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
         category == U_PARAGRAPH_SEPARATOR;
}

// The scalar that starts at `offset` of well-formed `text`, and the offset after it.
UChar32 scalarAt(std::string_view text, std::size_t& offset) {
  UChar32 scalar = 0;
  std::int32_t index = static_cast<std::int32_t>(offset);
  U8_NEXT(text.data(), index, static_cast<std::int32_t>(text.size()), scalar);
  offset = static_cast<std::size_t>(index);
  return scalar;
}

// `text` without the scalars for which `trimmed` holds at either end, or nothing when it is not
// well-formed UTF-8.
std::optional<std::string> trimming(std::string_view text, bool (*trimmed)(UChar32)) {
  if (!isValidUtf8(text)) return std::nullopt;
  piece(text);  // refuses texts longer than ICU's offsets reach
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seenOther = false;
  for (std::size_t offset = 0; offset < text.size();) {
    std::size_t start = offset;
    if (trimmed(scalarAt(text, offset))) continue;
    if (!seenOther) begin = start;
    seenOther = true;
    end = offset;
  }
  return std::string(text.substr(begin, end - begin));
}

// ICU makes each normaliser once, behind atomics of its own that ThreadSanitizer cannot see
// (the library is not built with it). Taking them through a C++ static orders their making before
// every use where it can see it. A normaliser that cannot be loaded throws on every call.
const icu::Normalizer2& nfdNormalizer() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    checkIcu(status, "NFD");
    return normalizer;
  }();
  return *instance;
}

const icu::Normalizer2& nfcNormalizer() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    checkIcu(status, "NFC");
    return normalizer;
  }();
  return *instance;
}

// The decomposed form of `text` through `normalizer`, recording its edits when `edits` is given.
std::string normalized(const icu::Normalizer2& normalizer, std::string_view text,
                       icu::Edits* edits) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  normalizer.normalizeUTF8(0, piece(text), sink, edits, status);
  checkIcu(status, "NFD");
  return out;
}

// The offset of `text` that offset `destination` of its normalised form stands for, when
// `destination` lies at the edge of a changed stretch (or anywhere in an unchanged one).
std::optional<std::size_t> exactSource(icu::Edits::Iterator& map, std::size_t destination) {
  UErrorCode status = U_ZERO_ERROR;
  auto target = static_cast<std::int32_t>(destination);
  std::int32_t source = map.sourceIndexFromDestinationIndex(target, status);
  if (U_FAILURE(status) || map.destinationIndexFromSourceIndex(source, status) != target ||
      U_FAILURE(status)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(source);
}

// Whether a decomposed text may be cut at `offset`: at its end, or before a scalar that combines
// with nothing before it (canonical combining class 0).
bool startsCharacter(std::string_view decomposed, std::size_t offset) {
  if (offset == decomposed.size()) return true;
  return u_getCombiningClass(scalarAt(decomposed, offset)) == 0;
}

// The sum of `weight(sequence length)` over the scalars of `text`, or nothing when it is not
// well-formed UTF-8.
template <typename Weight>
std::optional<std::size_t> sumOverScalars(std::string_view text, const Weight& weight) {
  std::size_t sum = 0;
  while (!text.empty()) {
    std::size_t length = sequenceLength(text);
    if (length == 0) return std::nullopt;
    text.remove_prefix(length);
    sum += weight(length);
  }
  return sum;
}

}  // namespace

std::optional<std::size_t> scalarCount(std::string_view text) {
  return sumOverScalars(text, [](std::size_t) -> std::size_t { return 1; });
}

bool isValidUtf8(std::string_view text) { return scalarCount(text).has_value(); }

std::optional<std::size_t> utf16Length(std::string_view text) {
  // Exactly the scalars above U+FFFF take four bytes, and two units.
  return sumOverScalars(text,
                        [](std::size_t length) -> std::size_t { return length == 4 ? 2 : 1; });
}

std::optional<std::vector<std::size_t>> characterBoundaries(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  icu::StringPiece checked = piece(text);
  UErrorCode status = U_ZERO_ERROR;
  // A UTF-8 UText makes the iterator's positions byte offsets of `text` itself.
  std::unique_ptr<UText, decltype(&utext_close)> utf8(
      utext_openUTF8(nullptr, checked.data(), checked.length(), &status), &utext_close);
  checkIcu(status, "character boundaries");
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  checkIcu(status, "character boundaries");
  characters->setText(utf8.get(), status);
  checkIcu(status, "character boundaries");
  std::vector<std::size_t> boundaries;
  for (int32_t at = characters->first(); at != icu::BreakIterator::DONE; at = characters->next()) {
    boundaries.push_back(static_cast<std::size_t>(at));
  }
  return boundaries;
}

std::optional<std::string> replacingCanonicalEquivalents(std::string_view text,
                                                         std::string_view target,
                                                         std::string_view replacement) {
  if (!isValidUtf8(text) || !isValidUtf8(target)) return std::nullopt;
  const icu::Normalizer2* nfd = &nfdNormalizer();
  std::string needle = normalized(*nfd, target, nullptr);
  if (needle.empty()) return std::string(text);
  icu::Edits edits;
  std::string decomposed = normalized(*nfd, text, &edits);
  icu::Edits::Iterator map = edits.getFineIterator();
  std::string out;
  std::size_t copied = 0;  // bytes of `text` accounted for in `out`
  std::size_t at = decomposed.find(needle);
  while (at != std::string::npos) {
    std::size_t end = at + needle.size();
    std::optional<std::size_t> from = exactSource(map, at);
    std::optional<std::size_t> to = exactSource(map, end);
    if (!from || !to || !startsCharacter(decomposed, at) || !startsCharacter(decomposed, end)) {
      at = decomposed.find(needle, at + 1);
      continue;
    }
    out.append(text.substr(copied, *from - copied));
    out.append(replacement);
    copied = *to;
    at = decomposed.find(needle, end);
  }
  out.append(text.substr(copied));
  return out;
}

std::string decodeReplacingInvalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendDecodedReplacingInvalid(out, bytes);
  return out;
}

void appendDecodedReplacingInvalid(std::string& out, std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t runStart = 0;  // start of the well-formed run not yet copied
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    offset = skipAscii(bytes, offset);
    if (offset == bytes.size()) break;
    std::size_t length = sequenceLength(bytes.substr(offset));
    if (length != 0) {
      offset += length;
      continue;
    }
    out.append(bytes.substr(runStart, offset - runStart));
    out.append(kReplacement);
    offset += maximalSubpartLength(bytes.substr(offset));
    runStart = offset;
  }
  out.append(bytes.substr(runStart));
}

std::optional<std::string> nfc(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  const icu::Normalizer2* normalizer = &nfcNormalizer();
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  normalizer->normalizeUTF8(0, piece(text), sink, nullptr, status);
  checkIcu(status, "NFC");
  return out;
}

std::optional<std::string> lowercased(std::string_view text) {
  if (!isValidUtf8(text)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  // "" is ICU's root locale: the language-independent mapping, never the user's locale.
  icu::CaseMap::utf8ToLower("", 0, piece(text), sink, nullptr, status);
  checkIcu(status, "lower-case mapping");
  return out;
}

std::optional<std::string> trimmingWhitespaceAndNewlines(std::string_view text) {
  return trimming(text, isWhitespaceOrNewline);
}

std::optional<std::string> trimmingWhitespace(std::string_view text) {
  return trimming(text, isWhitespace);
}

}  // namespace varnel::unicode
