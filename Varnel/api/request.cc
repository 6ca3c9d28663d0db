#include "Varnel/api/request.h"

#include <algorithm>

namespace varnel {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void appendEscaped(std::string& out, char c) {
  auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0f];
}

}  // namespace

std::string percentEncode(std::string_view text, std::string_view alsoAllowed, bool keepsEscapes) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    char c = text[index];
    bool startsEscape = keepsEscapes && c == '%' && index + 2 < text.size() &&
                        isHexDigit(text[index + 1]) && isHexDigit(text[index + 2]);
    if (isUnreserved(c) || alsoAllowed.find(c) != std::string_view::npos || startsEscape) {
      escaped += c;
    } else {
      appendEscaped(escaped, c);
    }
  }
  return escaped;
}

std::string escapePathSegment(std::string_view identifier) {
  bool onlyDots = !identifier.empty() && std::all_of(identifier.begin(), identifier.end(),
                                                     [](char c) { return c == '.'; });
  if (!onlyDots) return percentEncode(identifier);
  std::string escaped;
  for (std::size_t count = 0; count < identifier.size(); ++count) escaped += "%2E";
  return escaped;
}

}  // namespace varnel
