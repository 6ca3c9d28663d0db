#include "Varnel/diagnostics/diagnostics_redactor.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "Varnel/diagnostics/redaction_rules.h"
#include "Varnel/platform/icu/regex.h"
#include "Varnel/platform/icu/unicode.h"

namespace varnel {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

// Rules 2 to 8, compiled on first use and shared by every redactor of the process. The patterns
// are fixed texts: one that does not compile is a programming error that ends the process.
const std::vector<RedactionRules::CompiledRule>& compiledPatternRules() {
  static const std::vector<RedactionRules::CompiledRule> rules = []() noexcept {
    std::vector<RedactionRules::CompiledRule> compiled;
    for (const RedactionRules::Rule& rule : RedactionRules::patternRules()) {
      compiled.emplace_back(rule.searchPattern, rule.searchReplacement, rule.searchSkipGroup);
    }
    return compiled;
  }();
  return rules;
}

// The volume paths that rule 1 runs for: each once, in their order, without "", which would make
// the rule take every path for one on the volume.
std::vector<std::string> distinctVolumes(std::vector<std::string> volumePaths) {
  std::vector<std::string> distinct;
  for (std::string& path : volumePaths) {
    if (!path.empty() && std::find(distinct.begin(), distinct.end(), path) == distinct.end()) {
      distinct.push_back(std::move(path));
    }
  }
  return distinct;
}

// The volume rule for `volumePath`, as the redactor runs it.
RedactionRules::CompiledRule compiledVolumeRule(std::string_view volumePath) {
  RedactionRules::Rule rule =
      RedactionRules::volumeRule(unicode::decodeReplacingInvalid(volumePath));
  return RedactionRules::CompiledRule(rule.searchPattern, rule.searchReplacement,
                                      rule.searchSkipGroup);
}

// Whether [begin, end) of `text` overlaps one of the placeholders the redactor writes.
bool overlapsPlaceholder(std::string_view text, std::size_t begin, std::size_t end) {
  for (std::string_view placeholder : RedactionRules::kPlaceholders) {
    // Only the stretch in which an overlapping placeholder can stand is searched.
    std::size_t from = begin >= placeholder.size() ? begin - placeholder.size() + 1 : 0;
    std::string_view around = text.substr(from, end + placeholder.size() - 1 - from);
    if (around.find(placeholder) != std::string_view::npos) return true;
  }
  return false;
}

// The names longer than 2 user-perceived characters, longest first, stable among equals.
std::vector<std::string> keptNames(const std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, std::string>> counted;
  for (const std::string& name : names) {
    std::string valid = unicode::decodeReplacingInvalid(name);
    std::size_t length =
        unicode::characterBoundaries(valid).value_or(std::vector<std::size_t>{0}).size() - 1;
    if (length > 2) counted.emplace_back(length, std::move(valid));
  }
  std::stable_sort(counted.begin(), counted.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> kept;
  for (auto& [length, name] : counted) kept.push_back(std::move(name));
  return kept;
}

bool isContinuationByte(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

struct DiagnosticsRedactor::Patterns {
  // In the order of volumePaths_, each followed by its form after the home step when it has one.
  std::vector<RedactionRules::CompiledRule> volumes;
  std::vector<unicode::Regex> names;  // in the order of names_
};

DiagnosticsRedactor::DiagnosticsRedactor(std::string homePath,
                                         const std::vector<std::string>& names,
                                         std::vector<std::string> volumePaths)
    : homePath_(std::move(homePath)),
      names_(keptNames(names)),
      volumePaths_(distinctVolumes(std::move(volumePaths))) {
  auto patterns = std::make_shared<Patterns>();
  for (const std::string& volume : volumePaths_) {
    patterns->volumes.push_back(compiledVolumeRule(volume));
    // The home step, which runs first, leaves a volume below the home folder as "~/...".
    if (hasHomeStep() && volume.starts_with(homePath_)) {
      patterns->volumes.push_back(compiledVolumeRule("~" + volume.substr(homePath_.size())));
    }
  }
  for (const std::string& name : names_) {
    patterns->names.emplace_back(
        "(?<![A-Za-z0-9])" + unicode::escapeRegexLiteral(name) + "(?![A-Za-z0-9])", true);
  }
  patterns_ = std::move(patterns);
}

DiagnosticsRedactor DiagnosticsRedactor::withVolumes(
    const std::vector<std::string>& volumePaths) const {
  std::vector<std::string> volumes = volumePaths_;
  volumes.insert(volumes.end(), volumePaths.begin(), volumePaths.end());
  // The kept names are kept again as they are: longer than 2 characters, longest first.
  return DiagnosticsRedactor(homePath_, names_, std::move(volumes));
}

std::string DiagnosticsRedactor::redact(std::string_view text) const {
  return nameStep(ruleStep(homeStep(unicode::decodeReplacingInvalid(text))));
}

std::string DiagnosticsRedactor::redactHomeAndNames(std::string_view text) const {
  return nameStep(homeStep(unicode::decodeReplacingInvalid(text)));
}

std::string DiagnosticsRedactor::redactNames(std::string_view text) const {
  return nameStep(unicode::decodeReplacingInvalid(text));
}

std::string DiagnosticsRedactor::redactedPrefix(std::string_view text,
                                                std::size_t maxCharacters) const {
  std::string redacted = redact(text);
  // Always well-formed after redact(): the boundaries are there.
  std::vector<std::size_t> boundaries =
      unicode::characterBoundaries(redacted).value_or(std::vector<std::size_t>{0});
  redacted.resize(boundaries[std::min(maxCharacters, boundaries.size() - 1)]);
  return redacted;
}

CrashReports::Summary DiagnosticsRedactor::redact(const CrashReports::Summary& summary) const {
  auto redactAll = [this](const std::vector<std::string>& lines) {
    std::vector<std::string> redacted;
    redacted.reserve(lines.size());
    for (const std::string& line : lines) redacted.push_back(redact(line));
    return redacted;
  };
  auto redactOptional = [this](const std::optional<std::string>& text) {
    return text ? std::optional<std::string>(redact(*text)) : std::nullopt;
  };
  return CrashReports::Summary{redact(summary.file),
                               redact(summary.process),
                               redact(summary.timestamp),
                               redact(summary.osVersion),
                               redact(summary.appVersion),
                               redactOptional(summary.exception),
                               redactOptional(summary.termination),
                               redactAll(summary.details),
                               redactAll(summary.frames)};
}

bool DiagnosticsRedactor::hasHomeStep() const { return !homePath_.empty() && homePath_ != "/"; }

std::string DiagnosticsRedactor::homeStep(std::string text) const {
  if (!hasHomeStep()) return text;
  std::string home = unicode::decodeReplacingInvalid(homePath_);
  std::optional<std::string> replaced = unicode::replacingCanonicalEquivalents(text, home, "~");
  return replaced ? *std::move(replaced) : text;
}

std::string DiagnosticsRedactor::ruleStep(std::string text) const {
  try {
    for (const RedactionRules::CompiledRule& volume : patterns_->volumes) {
      text = volume.apply(text);
    }
    for (const RedactionRules::CompiledRule& rule : compiledPatternRules()) {
      text = rule.apply(text);
    }
    return text;
  } catch (const unicode::RegexError&) {
    // A text that could not be searched to its end may still hold anything.
    return std::string(kRedacted);
  }
}

std::string DiagnosticsRedactor::nameStep(std::string text) const {
  try {
    for (const unicode::Regex& name : patterns_->names) {
      text = name.replaceAll(text, [&text](const unicode::RegexMatch& match, std::string& out) {
        if (overlapsPlaceholder(text, match.begin, match.end)) {
          out += *match.groups[0];
        } else {
          out += RedactionRules::kPlaceholders[0];
        }
      });
    }
    return text;
  } catch (const unicode::RegexError&) {
    return std::string(kRedacted);
  }
}

std::string keepHead(std::string_view text, std::size_t maxBytes) {
  std::string kept = unicode::decodeReplacingInvalid(text);
  if (kept.size() <= maxBytes) return kept;
  std::size_t end = maxBytes;
  while (end > 0 && isContinuationByte(kept[end])) --end;
  kept.resize(end);
  return kept;
}

std::string_view redactionWindow(std::string_view text, std::size_t windowBytes) {
  if (text.size() <= windowBytes) return text;
  std::size_t space = text.find_last_of(" \t\r\n", windowBytes);
  return text.substr(0, space == std::string_view::npos || space == 0 ? windowBytes : space);
}

LogTail keepLogTail(std::string_view text, std::size_t maxBytes) {
  std::string repaired;
  if (!unicode::isValidUtf8(text)) {
    repaired = unicode::decodeReplacingInvalid(text);
    text = repaired;
  }
  if (text.size() <= maxBytes) return LogTail{std::string(text), false};
  std::size_t start = text.size() - maxBytes;
  std::size_t lineFeed = text.find('\n', start);
  if (lineFeed != std::string_view::npos) {
    start = lineFeed + 1;
  } else {
    // The character cut in two is dropped whole: a replacement character in its place could
    // take more bytes than the piece it stands for.
    while (start < text.size() && isContinuationByte(text[start])) ++start;
  }
  return LogTail{std::string(text.substr(start)), true};
}

}  // namespace varnel
