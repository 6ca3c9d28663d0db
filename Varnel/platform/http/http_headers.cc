/*
 * Keeps header fields in an ordered list in which a name may occur repeatedly and is matched
 * without regard to ASCII letter case. Lookups scan the list from the front and return views into
 * the stored strings, so a later change to the list can leave those views dangling.
 * `parseHeaderLine` turns one raw line into a field and does not touch a list.
 */
#include "Varnel/platform/http/http_headers.h"

#include <algorithm>
#include <string_view>

namespace varnel {
namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  // The size test must come first, as `std::equal` reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

void HTTPHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaders::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& field) {
    return equalsIgnoringASCIICase(field.first, name);
  });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  // An index is kept because `remove` invalidates iterators. It stays right since no match
  // precedes it: setting X in A, X, B, X gives index 1, removal leaves A, B, and the insertion
  // yields A, X, B.
  std::size_t index = static_cast<std::size_t>(first - fields_.begin());
  remove(name);
  fields_.emplace(fields_.begin() + static_cast<std::ptrdiff_t>(index), std::move(name),
                  std::move(value));
}

void HTTPHeaders::remove(std::string_view name) {
  std::erase_if(fields_,
                [&](const Field& field) { return equalsIgnoringASCIICase(field.first, name); });
}

std::optional<std::string_view> HTTPHeaders::value(std::string_view name) const {
  for (const Field& field : fields_) {
    // A field with an empty value yields an empty view, distinct from the nullopt of an absent
    // field.
    if (equalsIgnoringASCIICase(field.first, name)) return field.second;
  }
  return std::nullopt;
}

std::vector<std::string_view> HTTPHeaders::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const Field& field : fields_) {
    if (equalsIgnoringASCIICase(field.first, name)) found.push_back(field.second);
  }
  return found;
}

std::optional<HTTPHeaders::Field> parseHeaderLine(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  // Blanks are not token characters, so "Host : x" is rejected rather than trimmed.
  if (!std::all_of(name.begin(), name.end(), isTokenCharacter)) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  for (char c : value) {
    // Where plain char is signed, bytes from 0x80 up would be negative and count as control
    // characters; the cast lets them pass. Inner tabs are accepted, while a stray CR or NUL
    // rejects the line.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return std::nullopt;
  }
  return HTTPHeaders::Field(std::string(name), std::string(value));
}

}  // namespace varnel
