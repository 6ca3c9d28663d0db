// Varnel/platform/icu/unicode.h
//
// Unicode text services, over ICU: strict UTF-8 validation, canonical composition (NFC), the
// locale-independent full lower-case mapping (the root locale's, with its context rules such as the
// Greek final sigma, never per code point), counts of Unicode scalars and of UTF-16 code units, the
// boundaries of user-perceived characters, search under canonical equivalence, and the one lossy
// decoder of outside bytes. Regular expressions are in regex.h. Text is UTF-8 in and out.
// Ill-formed UTF-8 (overlong forms, surrogates, code points above U+10FFFF, truncated or stray
// bytes) is never repaired silently: every operation below but `decodeReplacingInvalid` returns
// nothing for it. All functions are stateless and thread-safe.

#ifndef VARNEL_PLATFORM_ICU_UNICODE_H_
#define VARNEL_PLATFORM_ICU_UNICODE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::unicode {

// True when `text` is well-formed UTF-8 (Unicode 15, table 3-7). The empty text is.
bool isValidUtf8(std::string_view text);

// The number of Unicode scalars of `text`, or nothing when it is not well-formed UTF-8.
std::optional<std::size_t> scalarCount(std::string_view text);

// The number of UTF-16 code units of `text` (a scalar above U+FFFF counts two), or nothing when it
// is not well-formed UTF-8. Lengths that other platforms count in UTF-16 (name limits) use this.
std::optional<std::size_t> utf16Length(std::string_view text);

// The byte offsets at which the user-perceived characters of `text` begin (the extended grapheme
// clusters that ICU's character break iterator finds in the root locale: a base letter with its
// combining marks, an emoji sequence joined by U+200D, a pair of regional indicators, a CR LF),
// followed by `text.size()`: "e\u0301x" gives {0, 3, 4}, the empty text {0}. Nothing when `text`
// is not well-formed UTF-8. Throws std::runtime_error when ICU itself fails.
std::optional<std::vector<std::size_t>> characterBoundaries(std::string_view text);

// The NFC form of `text`, or nothing when it is not well-formed UTF-8. Throws std::runtime_error
// when ICU itself fails (out of memory).
std::optional<std::string> nfc(std::string_view text);

// The full lower-case mapping of `text` in the root locale (so "İ" becomes "i̇" and "ΟΔΟΣ"
// becomes "οδος", whatever the user's locale), or nothing when it is not well-formed UTF-8.
// The result is not normalised. Throws std::runtime_error when ICU itself fails.
std::optional<std::string> lowercased(std::string_view text);

// `text` without the white-space and line-break scalars at either end (general categories Zs, Zl
// and Zp, and U+0009 to U+000D and U+0085), or nothing when it is not well-formed UTF-8. Scalars
// inside the text are kept.
std::optional<std::string> trimmingWhitespaceAndNewlines(std::string_view text);

// `text` without the white-space scalars at either end (general category Zs and U+0009; line
// breaks stay), or nothing when it is not well-formed UTF-8. Scalars inside the text are kept.
std::optional<std::string> trimmingWhitespace(std::string_view text);

// `text` with every stretch that is canonically equivalent to `target` replaced by
// `replacement`, or nothing when `text` or `target` is not well-formed UTF-8. The search is
// case-sensitive and blind to word boundaries, and goes from left to right without overlap; a
// stretch counts only when it is whole: it neither starts nor ends inside a character's canonical
// decomposition or before a combining mark that belongs to the character before (so "Jose" is not
// found in "José", whether "é" is one scalar or two). Composed and decomposed forms of the same
// characters are equal ("é" as U+00E9 or as "e" and U+0301). Text outside the stretches is kept
// as it is, not normalised. An empty `target` finds nothing. Throws std::runtime_error when ICU
// itself fails.
std::optional<std::string> replacingCanonicalEquivalents(std::string_view text,
                                                         std::string_view target,
                                                         std::string_view replacement);

// `bytes` as well-formed UTF-8: every maximal subpart of an ill-formed sequence becomes one
// U+FFFD (the Unicode standard's recommended practice, which ICU's converters follow), so
// "\xE2\x82" gives one U+FFFD and "\xC0\xAF" two. Well-formed input comes back unchanged. Every
// piece of outside text that must become a string (event streams, tool output, logs) goes through
// this decoder, so that the library replaces bad bytes one way everywhere.
std::string decodeReplacingInvalid(std::string_view bytes);

// `decodeReplacingInvalid(bytes)` appended to `out`, for callers that build one text from many
// pieces and reuse its storage.
void appendDecodedReplacingInvalid(std::string& out, std::string_view bytes);

}  // namespace varnel::unicode

#endif  // VARNEL_PLATFORM_ICU_UNICODE_H_
