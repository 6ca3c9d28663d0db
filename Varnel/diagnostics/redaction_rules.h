// Varnel/diagnostics/redaction_rules.h
//
// The pattern rules of the DiagnosticsRedactor, in the order in which they run: the product's
// volume, the secrets of share links, e-mail addresses, bearer tokens, secrets written as key and
// value, JSON web tokens, long hexadecimal words and long base64-like runs. Every pattern is ICU's
// syntax, matched case-insensitively, so the ranges "A-Z" and "a-z" match letters of both cases.
//
// Each rule comes in two forms. `pattern` and `replacement` are the rule as it is meant: they say
// what the rule finds and what it writes. `searchPattern` and `searchReplacement` are what the
// redactor runs: for every text they give exactly the same output, but in time linear in the text
// and with little backtracking memory. The written forms of rules 2, 4 and 5 try a match at every
// character of a long run of letters and digits and read on to the run's end each time, which
// takes time quadratic in the run (a 20 000-character base64 run takes seconds, 200 000 minutes);
// their search forms start only where a match can begin or where starting changes nothing, and
// read past a stretch in which nothing can match at once (the .cc file says why); counted loops
// such as "{48,}" are written as "{48}" followed by a plain loop, which ICU runs without a
// backtracking frame per character.
//
// In a replacement, "$1" and "$2" stand for what capture group 1 or 2 matched (nothing when the
// group took no part), and a backslash makes the next character literal.

#ifndef VARNEL_DIAGNOSTICS_REDACTION_RULES_H_
#define VARNEL_DIAGNOSTICS_REDACTION_RULES_H_

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/icu/regex.h"

namespace varnel::RedactionRules {

struct Rule {
  std::string pattern;
  std::string replacement;
  std::string searchPattern;
  std::string searchReplacement;
  // When not 0: a match of the search form in which this capture group took part is left as it
  // is. The search form reads past such a stretch, in which the rule as written finds nothing,
  // instead of trying each of its characters.
  std::size_t searchSkipGroup = 0;
};

// Rule 1: a path on the volume mounted at `volumePath`, with the space and number of a numbered
// volume ("<volumePath> 2") kept, becomes `volumePath`, the number, "/<redacted>"; everything after
// the "/" up to the next double quote, apostrophe or line feed is replaced. The match ignores case;
// the replacement writes `volumePath` as given.
Rule volumeRule(std::string_view volumePath);

// Rules 2 to 8, in order. Rule 2: a share link's secret. A link is "<base>s/<share id>#<secret>"
// (the secret, its fragment, opens the share); wherever its form appears, with its separators as
// written, with JSON's escaped slash ("\/") or percent-encoded ("%2F", "%23": a link inside
// another address, or in a file name, which cannot hold "/"), everything after the "#" up to
// white space, a double quote, an apostrophe, "<" or ">" becomes "<redacted>"; the share id and
// the separators are kept as written.
const std::array<Rule, 7>& patternRules();

// What the redactor writes in place of what it removes, the name placeholder first.
inline constexpr std::array<std::string_view, 6> kPlaceholders = {"<user>", "<redacted>", "<email>",
                                                                  "<jwt>",  "<hex>",      "<blob>"};

// `text` as a replacement that writes it literally.
std::string literalReplacement(std::string_view text);

// One form of a rule, compiled (case-insensitive). Immutable; usable from any thread at once.
class CompiledRule final {
 public:
  // A match in which capture group `skipGroup` (when not 0) took part is left as it is. Throws
  // std::invalid_argument when `pattern` does not compile.
  CompiledRule(std::string_view pattern, std::string_view replacement, std::size_t skipGroup = 0);
  ~CompiledRule();
  CompiledRule(CompiledRule&&) noexcept;
  CompiledRule& operator=(CompiledRule&&) noexcept;

  // `text` (well-formed UTF-8) with every match replaced. Throws unicode::RegexError when ICU
  // cannot finish the search.
  std::string apply(std::string_view text) const;

 private:
  class Replacement;

  unicode::Regex pattern_;
  std::unique_ptr<const Replacement> replacement_;
  std::size_t skipGroup_;
};

}  // namespace varnel::RedactionRules

#endif  // VARNEL_DIAGNOSTICS_REDACTION_RULES_H_
