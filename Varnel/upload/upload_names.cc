#include "Varnel/upload/upload_names.h"

#include <cstdio>
#include <optional>

#include "Varnel/platform/icu/unicode.h"
#include "Varnel/store/node_record.h"

namespace varnel {
namespace {

constexpr std::size_t kMostAltNames = 20;
constexpr int kLastAltNumber = 9'999;

// The UTF-16 length of well-formed text.
std::size_t unitsOf(std::string_view wellFormed) {
  return unicode::utf16Length(wellFormed).value_or(0);
}

// The character boundaries of well-formed text.
std::vector<std::size_t> boundariesOf(std::string_view wellFormed) {
  return unicode::characterBoundaries(wellFormed).value_or(std::vector<std::size_t>{0});
}

// The longest start of `base` that is whole characters, keeps at least the first character and
// takes at most `budget` UTF-16 units (or the first character alone when even that takes more).
std::string_view shortened(std::string_view base, std::size_t budget) {
  std::vector<std::size_t> boundaries = boundariesOf(base);
  if (boundaries.size() < 3) return base;  // one character or none: nothing may go
  std::size_t keep = 1;                    // boundaries[keep] ends the kept start
  std::size_t units = unitsOf(base.substr(0, boundaries[1]));
  for (std::size_t next = 2; next < boundaries.size(); ++next) {
    units += unitsOf(base.substr(boundaries[next - 1], boundaries[next] - boundaries[next - 1]));
    if (units > budget) break;
    keep = next;
  }
  return base.substr(0, boundaries[keep]);
}

// Whether `base` ends with " (" + decimal digits + ")"; then `start` is where that ending begins.
bool endsWithCounter(std::string_view base, std::size_t& start) {
  if (base.size() < 4 || base.back() != ')') return false;
  std::size_t digits = base.size() - 1;
  while (digits > 0 && base[digits - 1] >= '0' && base[digits - 1] <= '9') --digits;
  if (digits == base.size() - 1 || digits < 2) return false;
  if (base[digits - 1] != '(' || base[digits - 2] != ' ') return false;
  start = digits - 2;
  return true;
}

}  // namespace

std::pair<std::string, std::string> splitNameExtension(std::string_view name, bool isDirectory) {
  std::string text = unicode::decodeReplacingInvalid(name);
  if (isDirectory) return {text, ""};
  std::vector<std::size_t> boundaries = boundariesOf(text);
  // The last character that is a "." by itself: a dot that starts a longer cluster (a dot with a
  // combining mark) is not one.
  for (std::size_t index = boundaries.size() - 1; index > 0; --index) {
    std::size_t start = boundaries[index - 1];
    if (boundaries[index] - start != 1 || text[start] != '.') continue;
    bool first = index == 1;
    bool last = index == boundaries.size() - 1;
    if (first || last) break;
    return {text.substr(0, start), text.substr(start)};
  }
  return {text, ""};
}

std::string fitNameLength(std::string_view base, std::string_view middle,
                          std::string_view extension) {
  std::string fittedBase = unicode::decodeReplacingInvalid(base);
  std::string fixed =
      unicode::decodeReplacingInvalid(middle) + unicode::decodeReplacingInvalid(extension);
  std::size_t fixedUnits = unitsOf(fixed);
  std::size_t budget = fixedUnits + 1 >= kMaximumNameUnits ? 1 : kMaximumNameUnits - fixedUnits;
  if (unitsOf(fittedBase) > budget) fittedBase = std::string(shortened(fittedBase, budget));
  return fittedBase + fixed;
}

std::string makeConflictName(std::string_view name, Date date) {
  CalendarFields utc = calendarFields(date);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d%02d", utc.year, utc.month, utc.day,
                utc.hour, utc.minute);
  auto [base, extension] = splitNameExtension(name, false);
  return fitNameLength(base, std::string(" (conflict ") + stamp + ")", extension);
}

std::vector<std::string> makeAltNames(std::string_view name, bool isDirectory,
                                      const NameKeyTaken& taken) {
  auto [base, extension] = splitNameExtension(name, isDirectory);
  if (std::size_t counter = 0; endsWithCounter(base, counter)) base.erase(counter);
  std::vector<std::string> names;
  for (int number = 1; number <= kLastAltNumber && names.size() < kMostAltNames; ++number) {
    std::string candidate = fitNameLength(base, " (" + std::to_string(number) + ")", extension);
    if (!taken(NodeRecord::makeNameKey(candidate))) names.push_back(std::move(candidate));
  }
  return names;
}

std::vector<std::string> makeAltNames(std::string_view name, bool isDirectory,
                                      const std::set<std::string>& existingNameKeys) {
  return makeAltNames(name, isDirectory, [&existingNameKeys](const std::string& nameKey) {
    return existingNameKeys.contains(nameKey);
  });
}

}  // namespace varnel
