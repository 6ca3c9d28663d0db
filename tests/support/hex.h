// tests/support/hex.h
//
// Hex fixtures for tests: written out independently of the library's own encoders, so that a
// fault in those cannot hide in the expected values.

#ifndef TESTS_SUPPORT_HEX_H_
#define TESTS_SUPPORT_HEX_H_

#include <stdexcept>
#include <string>
#include <string_view>

#include "Varnel/platform/base/bytes.h"

namespace varnel::testing {

// The bytes of a hex fixture (either case; spaces are skipped). Throws on anything else.
inline Bytes fromHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex fixture");
  };
  Bytes bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex fixture");
  return bytes;
}

// Lower-case hex of `bytes`, for readable failure messages.
inline std::string toHex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_HEX_H_
