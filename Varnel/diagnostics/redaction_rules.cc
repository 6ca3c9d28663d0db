#include "Varnel/diagnostics/redaction_rules.h"

#include <optional>

namespace varnel::RedactionRules {
namespace {

// Why the search forms give the same output. A search starts at the text's start or where the
// previous match of the same rule ended, and takes the leftmost position at which the pattern
// matches. A search form may start elsewhere only where that changes no output, and may match,
// and leave unchanged (through its skip group), a stretch in which the rule as written finds
// nothing.
//
// Rule 2 (e-mail): the part before "@" is a run of [A-Z0-9._%+-], and "@" is not in that set, so a
// match from inside such a run must cover the run to its end: it succeeds from one position of the
// run exactly when it succeeds from the run's first one. The search form reads the whole run at
// once (possessively) and, when no "@" and domain follow, keeps the run as it is and goes on after
// it, instead of trying each of its other characters in vain.
//
// Rule 4 (key and value): a key is made of letters, digits, "_" and "-", and the separator that
// must follow it starts with none of them, so every match that begins inside a key ends at the
// same place: the end of that key's separator and value. The key ends in a keyword (its last
// one), which the separator follows directly, and a match can begin there. The output keeps the
// key as written, whether as text before the match or as group 1, so matching only a keyword that
// the separator directly follows gives the same output, and each try reads no further than its own
// separator and value.
//
// Rule 5 (JSON web token): the first segment reads to the end of its run of [A-Za-z0-9_-], which
// "." must follow, so every "eyJ" of one run has the same fate but for the first segment's length,
// which only shrinks for a later "eyJ". When the first "eyJ" of a run is no token, the search form
// keeps the rest of the run as it is instead of trying each later "eyJ" in it. Since a match ends
// at the end of a run, a search never starts inside one after the first "eyJ".
//
// Rule 7 (base64-like run): the run is read to its end, so a match starts at a run's first
// character, and a search never starts inside a run; the look-behind refuses the run's other
// characters at once instead of reading on from each of them.
//
// Share links: the link's path and fragment separators, each either as written ("/", "#"), as
// JSON may escape a slash ("\\/"), or percent-encoded ("%2F", "%23", as in a link carried inside
// another address or a file name). The share id is one segment: it holds no separator, so every
// match that begins at a separator reads no further than the next one, and the id and secret
// loops can be possessive (nothing they give back could let the separator or the end match).
const std::array<Rule, 7> kPatternRules = {{
    {R"(((?:\\?/|%2F)s(?:\\?/|%2F)(?:[^\s/\\?#"'<>%]|%(?!23|2F)[0-9A-F]{2})+)(#|%23)[^\s"'<>]+)",
     "$1$2<redacted>",
     R"(((?:\\?/|%2F)s(?:\\?/|%2F)(?:[^\s/\\?#"'<>%]|%(?!23|2F)[0-9A-F]{2})++)(#|%23)[^\s"'<>]++)",
     "$1$2<redacted>", 0},
    {R"([A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})", "<email>",
     R"([A-Z0-9._%+-]++(?:@[A-Z0-9.-]+\.[A-Z]{2}[A-Z]*|()))", "<email>", 1},
    {R"(\b(bearer)\s+[^\s"',;]+)", "$1 <redacted>", R"(\b(bearer)[\s]+[^\s"',;]+)", "$1 <redacted>",
     0},
    {R"(((?:[a-z0-9]+[_-])*(?:token|secret|password|passwd|api[_-]?key)|authorization|set-cookie|cookie)(["']?\s*[:=]\s*["']?)[^\s"',;}]+)",
     "$1$2<redacted>",
     R"((token|secret|password|passwd|api[_-]?key|authorization|set-cookie|cookie)(["']?[\s]*[:=][\s]*["']?)[^\s"',;}]+)",
     "$1$2<redacted>", 0},
    {R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}(\.[A-Za-z0-9_-]+)?)", "<jwt>",
     R"(eyJ(?:[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*\.[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*(?:\.[A-Za-z0-9_-]+)?|([A-Za-z0-9_-]*+)))",
     "<jwt>", 1},
    {R"(\b[A-Fa-f0-9]{40,}\b)", "<hex>", R"(\b[A-Fa-f0-9]{40}[A-Fa-f0-9]*\b)", "<hex>", 0},
    {R"([A-Za-z0-9+_-]{48,}={0,2})", "<blob>",
     R"((?<![A-Za-z0-9+_-])[A-Za-z0-9+_-]{48}[A-Za-z0-9+_-]*={0,2})", "<blob>", 0},
}};

}  // namespace

Rule volumeRule(std::string_view volumePath) {
  std::string volume = unicode::escapeRegexLiteral(volumePath);
  std::string replacement = literalReplacement(volumePath) + "$1/<redacted>";
  return Rule{volume + R"(( \d+)?/[^"'\n]*)", replacement, volume + R"(( [\d]+)?/[^"'\n]*)",
              replacement, 0};
}

const std::array<Rule, 7>& patternRules() { return kPatternRules; }

// A replacement broken into literal text and references to capture groups.
class CompiledRule::Replacement {
 public:
  explicit Replacement(std::string_view form) {
    for (std::size_t i = 0; i < form.size(); ++i) {
      if (form[i] == '\\' && i + 1 < form.size()) {
        literal(form[++i]);
      } else if (form[i] == '$' && i + 1 < form.size() && form[i + 1] >= '0' &&
                 form[i + 1] <= '9') {
        pieces_.push_back(Piece{{}, static_cast<std::size_t>(form[++i] - '0')});
      } else {
        literal(form[i]);
      }
    }
  }

  void appendTo(std::string& output, const unicode::RegexMatch& match) const {
    for (const Piece& piece : pieces_) {
      if (!piece.group) {
        output += piece.text;
      } else if (*piece.group < match.groups.size() && match.groups[*piece.group]) {
        output += *match.groups[*piece.group];
      }
    }
  }

 private:
  struct Piece {
    std::string text;
    std::optional<std::size_t> group;
  };

  void literal(char c) {
    if (pieces_.empty() || pieces_.back().group) pieces_.push_back(Piece{});
    pieces_.back().text += c;
  }

  std::vector<Piece> pieces_;
};

CompiledRule::CompiledRule(std::string_view pattern, std::string_view replacement,
                           std::size_t skipGroup)
    : pattern_(pattern, true),
      replacement_(std::make_unique<const Replacement>(replacement)),
      skipGroup_(skipGroup) {}

CompiledRule::~CompiledRule() = default;
CompiledRule::CompiledRule(CompiledRule&&) noexcept = default;
CompiledRule& CompiledRule::operator=(CompiledRule&&) noexcept = default;

std::string CompiledRule::apply(std::string_view text) const {
  return pattern_.replaceAll(text, [this](const unicode::RegexMatch& match, std::string& out) {
    bool skipped =
        skipGroup_ != 0 && skipGroup_ < match.groups.size() && match.groups[skipGroup_].has_value();
    if (skipped) {
      out += *match.groups[0];
    } else {
      replacement_->appendTo(out, match);
    }
  });
}

std::string literalReplacement(std::string_view text) {
  std::string literal;
  literal.reserve(text.size());
  for (char c : text) {
    if (c == '$' || c == '\\') literal += '\\';
    literal += c;
  }
  return literal;
}

}  // namespace varnel::RedactionRules
