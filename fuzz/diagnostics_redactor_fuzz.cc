// Feeds arbitrary bytes to the redactor and the log cut: the result is always UTF-8, a kept tail
// never exceeds its limit, and on short texts (where the rules as written still run in time) the
// search form of every rule gives the output of the rule as written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Varnel/diagnostics/diagnostics_redactor.h"
#include "Varnel/diagnostics/redaction_rules.h"
#include "Varnel/platform/icu/unicode.h"

namespace {

using varnel::RedactionRules::CompiledRule;

// Each rule as written and in its search form.
const std::vector<std::pair<CompiledRule, CompiledRule>>& ruleForms() {
  static const auto forms = [] {
    std::vector<varnel::RedactionRules::Rule> rules{
        varnel::RedactionRules::volumeRule("/Volumes/Quillbox")};
    for (const auto& rule : varnel::RedactionRules::patternRules()) rules.push_back(rule);
    std::vector<std::pair<CompiledRule, CompiledRule>> compiled;
    for (const auto& rule : rules) {
      compiled.emplace_back(
          CompiledRule(rule.pattern, rule.replacement),
          CompiledRule(rule.searchPattern, rule.searchReplacement, rule.searchSkipGroup));
    }
    return compiled;
  }();
  return forms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const DiagnosticsRedactor redactor("/home/mary", {"mary", "user", "Zo\xC3\xAB"});

  for (const std::string& redacted :
       {redactor.redact(bytes), redactor.redactHomeAndNames(bytes), redactor.redactNames(bytes),
        redactor.redactedPrefix(bytes, size % 17)}) {
    if (!unicode::isValidUtf8(redacted)) std::abort();
  }
  std::size_t maxBytes = size % 64;
  LogTail tail = keepLogTail(bytes, maxBytes);
  if (tail.text.size() > maxBytes || !unicode::isValidUtf8(tail.text)) std::abort();

  if (size <= 512) {
    std::string text = unicode::decodeReplacingInvalid(bytes);
    for (const auto& [written, search] : ruleForms()) {
      if (written.apply(text) != search.apply(text)) std::abort();
    }
  }
  return 0;
}
