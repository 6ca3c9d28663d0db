#include "Varnel/platform/icu/regex.h"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <new>

namespace varnel::unicode {
namespace {

// The UTF-16 form of well-formed UTF-8 `text`, which ICU's matcher searches fastest. ICU's
// strict decoder counts what it had to replace, so one pass both converts and checks.
icu::UnicodeString utf16(std::string_view text) {
  if (text.size() >= static_cast<std::size_t>(INT32_MAX)) {
    throw std::length_error("text too long for a regular expression search");
  }
  auto capacity = static_cast<std::int32_t>(text.size() + 1);  // never more units than bytes
  icu::UnicodeString converted;
  UChar* buffer = converted.getBuffer(capacity);
  if (buffer == nullptr) throw std::bad_alloc();
  std::int32_t length = 0;
  std::int32_t replaced = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(buffer, capacity, &length, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, &replaced, &status);
  converted.releaseBuffer(U_SUCCESS(status) ? length : 0);
  if (U_FAILURE(status)) throw std::runtime_error("UTF-16 conversion failed");
  if (replaced != 0) throw std::invalid_argument("regular expression: text is not UTF-8");
  return converted;
}

// A byte offset of the UTF-8 text together with the index of the same place in its UTF-16 form.
struct Place {
  std::size_t byte = 0;
  std::int32_t unit = 0;
};

// The place of UTF-16 index `unit`, walking well-formed `text` forward from `from` (or from the
// start when `unit` lies before it).
Place walk(std::string_view text, Place from, std::int32_t unit) {
  if (unit < from.unit) from = Place{};
  while (from.unit < unit) {
    auto lead = static_cast<std::uint8_t>(text[from.byte]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    from.byte += length;
    from.unit += length == 4 ? 2 : 1;  // four-byte sequences are surrogate pairs in UTF-16
  }
  return from;
}

// The match the matcher stands on; `cursor` moves to its start.
RegexMatch currentMatch(const icu::RegexMatcher& matcher, std::string_view text, Place& cursor) {
  UErrorCode status = U_ZERO_ERROR;
  cursor = walk(text, cursor, matcher.start(status));
  RegexMatch match;
  match.begin = cursor.byte;
  match.end = walk(text, cursor, matcher.end(status)).byte;
  for (std::int32_t group = 0; group <= matcher.groupCount(); ++group) {
    std::int32_t start = matcher.start(group, status);
    if (start < 0) {
      match.groups.emplace_back();
      continue;
    }
    std::size_t from = walk(text, cursor, start).byte;
    std::size_t to = walk(text, cursor, matcher.end(group, status)).byte;
    match.groups.emplace_back(text.substr(from, to - from));
  }
  return match;
}

[[noreturn]] void throwSearchFailure(UErrorCode status) {
  throw RegexError(std::string("regular expression search failed: ") + u_errorName(status));
}

}  // namespace

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;

  // A matcher over `input`, which must outlive it.
  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& input) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> made(pattern->matcher(input, status));
    if (U_FAILURE(status) || made == nullptr) throwSearchFailure(status);
    made->setStackLimit(static_cast<std::int32_t>(backtrackingLimitBytes), status);
    if (U_FAILURE(status)) throwSearchFailure(status);
    return made;
  }
};

Regex::Regex(std::string_view pattern, bool caseInsensitive) {
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  auto compiled = std::make_unique<Compiled>();
  compiled->pattern.reset(icu::RegexPattern::compile(
      utf16(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, where, status));
  if (U_FAILURE(status)) {
    throw std::invalid_argument(
        "regular expression does not compile: " + std::string(u_errorName(status)) + " at offset " +
        std::to_string(where.offset));
  }
  compiled_ = std::move(compiled);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::string Regex::replaceAll(
    std::string_view text,
    const std::function<void(const RegexMatch& match, std::string& output)>& replace) const {
  icu::UnicodeString input = utf16(text);
  std::unique_ptr<icu::RegexMatcher> matcher = compiled_->matcher(input);
  std::string output;
  output.reserve(text.size());
  std::size_t copied = 0;  // bytes of `text` accounted for in `output`
  Place cursor;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status)) {
    RegexMatch match = currentMatch(*matcher, text, cursor);
    output.append(text.substr(copied, match.begin - copied));
    replace(match, output);
    copied = match.end;
  }
  if (U_FAILURE(status)) throwSearchFailure(status);
  output.append(text.substr(copied));
  return output;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
  icu::UnicodeString input = utf16(text);
  std::unique_ptr<icu::RegexMatcher> matcher = compiled_->matcher(input);
  UErrorCode status = U_ZERO_ERROR;
  bool found = matcher->find(status);
  if (U_FAILURE(status)) throwSearchFailure(status);
  if (!found) return std::nullopt;
  Place cursor;
  return currentMatch(*matcher, text, cursor);
}

std::string escapeRegexLiteral(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() * 2);
  for (char c : text) {
    auto byte = static_cast<std::uint8_t>(c);
    bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alphanumeric || byte >= 0x80) {
      escaped += c;  // letters, digits and non-ASCII characters stand for themselves
    } else if (byte < 0x20 || byte == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x{%02x}", byte);
      escaped += code;
    } else {
      escaped += '\\';  // a backslash before any other ASCII character makes it literal
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace varnel::unicode
