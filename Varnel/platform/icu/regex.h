// Varnel/platform/icu/regex.h
//
// Regular expressions, over ICU's: the pattern syntax with look-behind, possessive quantifiers and
// `\G`, `\b` on word characters, `\s` as Unicode white space, and case-insensitive matching with
// Unicode case folding (so "[a-z]" also matches "ſ" and the Kelvin sign, and "password" also
// matches "paßword"). A pattern is compiled once and then searched any number of times, from any
// number of threads. Text is UTF-8 in and out; offsets are byte offsets.

#ifndef VARNEL_PLATFORM_ICU_REGEX_H_
#define VARNEL_PLATFORM_ICU_REGEX_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::unicode {

// A search that ICU could not finish: its backtracking memory (Regex::backtrackingLimitBytes)
// ran out. Nothing is known about the matches of the text then.
class RegexError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One match. Plain value; its views point into the searched text.
struct RegexMatch {
  std::size_t begin = 0;  // byte offset of the match in the text
  std::size_t end = 0;    // byte offset just after it
  // [0] the whole match, [n] capture group n; none for a group that took no part in the match.
  std::vector<std::optional<std::string_view>> groups;
};

// A compiled pattern. Immutable; one object may be searched by any number of threads at once.
// Movable, not copyable.
class Regex final {
 public:
  // How much memory one search may use for backtracking. ICU keeps a frame per open choice
  // point, so a long run of characters under a loop of a group needs a frame per iteration.
  static constexpr std::size_t backtrackingLimitBytes = 64u << 20;

  // Compiles `pattern` (ICU's syntax) with case-insensitive matching when `caseInsensitive` is
  // set, and no other option. Throws std::invalid_argument naming ICU's error and the offset
  // when the pattern does not compile, and when it is not well-formed UTF-8.
  explicit Regex(std::string_view pattern, bool caseInsensitive = false);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // `text` with every match, found from left to right without overlap (a search goes on where
  // the last match ended, where `\G` matches), replaced by what `replace` appends to the output
  // string it is given; the text between matches is copied unchanged. A match of nothing moves
  // the search on by one character. Throws std::invalid_argument when `text` is not
  // well-formed UTF-8, std::length_error when it is 2^31 bytes or longer, and RegexError when
  // ICU cannot finish the search; `replace`'s exceptions pass through.
  std::string replaceAll(
      std::string_view text,
      const std::function<void(const RegexMatch& match, std::string& output)>& replace) const;

  // The first match in `text`, or none. Throws as replaceAll does.
  std::optional<RegexMatch> firstMatch(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<const Compiled> compiled_;
};

// A pattern that matches exactly `text` (case aside, under case-insensitive matching): every
// ASCII character but letters and digits escaped, so none of them is special in ICU's syntax.
std::string escapeRegexLiteral(std::string_view text);

}  // namespace varnel::unicode

#endif  // VARNEL_PLATFORM_ICU_REGEX_H_
