/*
 * Turns mountinfo text into a table that keeps the order of its lines, and looks up mounts and
 * options in it. Each line is split at spaces first and its escapes are decoded afterwards, field
 * by field; the other way round, a space inside a path would split it. `findMount` depends on the
 * kept order to pick among stacked mounts.
 */
#include "Varnel/platform/os/mount_table.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace varnel {
namespace {

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash in paths as "\ooo" octal escapes.
std::string decodeOctalEscapes(std::string_view field) {
  std::string decoded;
  decoded.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) &&
        isOctalDigit(field[i + 2]) && isOctalDigit(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Skipping the digits also keeps a decoded
      // backslash ("\134") from starting another escape.
      decoded.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                          (field[i + 3] - '0')));
      i += 3;
    } else {
      decoded.push_back(field[i]);
    }
  }
  return decoded;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    // A run of spaces yields no empty fields.
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// All of `field` as a decimal number; nothing when it is not one.
std::optional<unsigned> decimal(std::string_view field) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // Trailing characters, as in "8x", fail here through `end`; an empty field or a number too large
  // for unsigned fails through `error`.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// "major:minor" as a device number.
std::optional<dev_t> deviceNumber(std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<unsigned> major = decimal(field.substr(0, colon));
  std::optional<unsigned> minor = decimal(field.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return makedev(*major, *minor);
}

// mountinfo line: id parent major:minor root mount-point options [optional...] - type source opts
std::optional<MountEntry> parseLine(std::string_view line) {
  std::vector<std::string_view> fields = splitFields(line);
  // Six fields always come before the optional ones, whose number varies, so the search for "-"
  // starts at index 6.
  std::size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // Type and source must follow the "-". With no optional fields it stands at 6, they at 7 and 8,
  // so such a line needs nine fields.
  if (fields.size() < 7 || separator + 2 >= fields.size()) {
    return std::nullopt;
  }
  std::optional<unsigned> id = decimal(fields[0]);
  std::optional<dev_t> device = deviceNumber(fields[2]);
  if (!id || !device) return std::nullopt;
  std::string super_options;
  // A line that ends after the source is still accepted, with empty options.
  if (separator + 3 < fields.size()) super_options = decodeOctalEscapes(fields[separator + 3]);
  return MountEntry{decodeOctalEscapes(fields[4]),
                    decodeOctalEscapes(fields[separator + 1]),
                    decodeOctalEscapes(fields[separator + 2]),
                    std::move(super_options),
                    static_cast<int>(*id),
                    *device};
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> table;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto entry = parseLine(text.substr(start, end - start))) table.push_back(*entry);
    start = end + 1;
  }
  return table;
}

std::optional<std::string> mountOption(std::string_view options, std::string_view key) {
  std::size_t start = 0;
  // With an empty list the loop runs once on an empty option; after the last option `start` is
  // size + 1, which ends it.
  while (start <= options.size()) {
    std::size_t end = options.find(',', start);
    if (end == std::string_view::npos) end = options.size();
    std::string_view option = options.substr(start, end - start);
    // The "=" must follow the key directly, so "user" does not match "user_id=0". The size test
    // comes first to keep the index in range. "key=" gives an empty string, not nothing, and the
    // first of several matches wins.
    if (option.size() > key.size() && option.starts_with(key) && option[key.size()] == '=') {
      return std::string(option.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<MountEntry> readMountTable() {
  std::ifstream file("/proc/self/mountinfo");
  if (!file) return {};
  // Files in /proc report a size of zero, so the text is read through to its end rather than by
  // size.
  std::ostringstream contents;
  contents << file.rdbuf();
  return parseMountInfo(contents.str());
}

std::optional<MountEntry> findMount(const std::vector<MountEntry>& table, std::string_view path) {
  // Later mounts are listed later, so going backwards meets the topmost one first.
  for (auto entry = table.rbegin(); entry != table.rend(); ++entry) {
    if (entry->mountPoint == path) return *entry;
  }
  return std::nullopt;
}

}  // namespace varnel
