/*
 * Formats 16 random bytes as UUID text after fixing the version and variant bits.
 */
#include "Varnel/platform/openssl/uuid.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "Varnel/platform/openssl/secure_random.h"

namespace varnel {

std::string randomUuidString() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandom(bytes);
  // A random 0xFF becomes 0x4F here and would become 0xBF at byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes split the digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace varnel
