/*
 * Turns the text of a desktop entry into its fields and picks the program name out of them.
 * `parse` walks the lines and passes the pairs of the first matching group to `take`. Escapes go
 * in two layers: `unescaped` resolves the string escapes during parsing, and `program` later
 * resolves those left inside a quoted Exec argument.
 */
#include "Varnel/diagnostics/desktop_entry.h"

namespace varnel {
namespace {

std::string_view trimmedSpaces(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  // For blank text `first` is npos, and substr would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A string value with its escapes (\s \n \t \r \\) resolved; an unknown escape stays as written.
std::string unescaped(std::string_view value) {
  std::string result;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the end is kept, so the `++i` below stays in range.
    if (value[i] != '\\' || i + 1 == value.size()) {
      result += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        result += ' ';
        break;
      case 'n':
        result += '\n';
        break;
      case 't':
        result += '\t';
        break;
      case 'r':
        result += '\r';
        break;
      case '\\':
        result += '\\';
        break;
      default:
        result += '\\';
        result += value[i];
    }
  }
  return result;
}

// Sets the field that `key` names, unless it was set before.
void take(DesktopEntry& entry, std::string_view key, std::string_view value, bool& typeSeen,
          bool& hiddenSeen) {
  // `type` and `hidden` cannot show whether they were set, hence the flags: an empty "Type=" still
  // blocks a later one.
  if (key == "Type" && !typeSeen) {
    entry.type = unescaped(value);
    typeSeen = true;
  } else if (key == "Exec" && !entry.exec) {
    entry.exec = unescaped(value);
  } else if (key == "TryExec" && !entry.tryExec) {
    entry.tryExec = unescaped(value);
  } else if (key == "Hidden" && !hiddenSeen) {
    entry.hidden = value == "true";
    hiddenSeen = true;
  }
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
  DesktopEntry entry;
  bool inGroup = false;
  bool found = false;
  bool typeSeen = false;
  bool hiddenSeen = false;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // Without a final newline, npos + 1 would wrap to 0 and the loop would never end.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmedSpaces(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Tested before `found` changes, so a second group of the same name is passed over.
      inGroup = line == "[Desktop Entry]" && !found;
      found = found || inGroup;
      continue;
    }
    // Only the first '=' splits: "Exec=env A=1 app" keeps "env A=1 app".
    std::size_t equals = line.find('=');
    if (!inGroup || equals == std::string_view::npos) continue;
    take(entry, trimmedSpaces(line.substr(0, equals)), trimmedSpaces(line.substr(equals + 1)),
         typeSeen, hiddenSeen);
  }
  if (!found) return std::nullopt;
  return entry;
}

std::optional<std::string> DesktopEntry::program() const {
  if (tryExec && !tryExec->empty()) return tryExec;
  if (!exec) return std::nullopt;
  std::string_view line = trimmedSpaces(*exec);
  std::string program;
  if (!line.empty() && line.front() == '"') {
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '"') return program.empty() ? std::nullopt : std::optional(program);
      // Four backslashes in the file are two here and one in the result.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      program += line[i];
    }
    return std::nullopt;  // no closing quote
  }
  // Without a space, find gives npos and the whole line is taken.
  program = std::string(line.substr(0, line.find(' ')));
  if (program.empty()) return std::nullopt;
  return program;
}

}  // namespace varnel
