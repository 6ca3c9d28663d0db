/*
 * Turns bytes into text and back, and supplies the length check, hashing and comparison that the
 * key and sealing code builds on. The two text decoders report bad input as an empty optional,
 * while objectIdBytes and requireLength throw, so a caller of those can use the result directly.
 * No state is kept between calls.
 */
#include "Varnel/crypto/encoding.h"

#include <array>
#include <cstdint>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/platform/base/base64.h"
#include "Varnel/platform/openssl/sha256.h"

namespace varnel {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64URLEncode(ByteView bytes) {
  return base64Encode(bytes, Base64Alphabet::url, Base64Padding::unpadded);
}

std::optional<Bytes> base64URLDecode(std::string_view text) {
  return base64Decode(text, Base64Alphabet::url, Base64Padding::unpadded);
}

std::string hexEncode(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
  return text;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    // Both digits must be checked before they are joined, since a -1 would otherwise be shifted
    // into the byte. The text "4f" gives 4 and 15, and 4 << 4 | 15 is 0x4F.
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

Bytes objectIdBytes(std::string_view identifier) {
  std::optional<Bytes> bytes;
  // A wrong length leaves the optional empty, so it ends in the same error as a bad digit.
  if (identifier.size() == 24) bytes = hexDecode(identifier);
  if (!bytes) throw E2ECryptoError::invalidInput("invalid ObjectId");
  return *std::move(bytes);
}

ByteView requireLength(ByteView data, std::size_t length, std::string_view what) {
  if (data.size() != length) {
    throw E2ECryptoError::invalidInput(std::string(what) + " must be " + std::to_string(length) +
                                       " bytes, got " + std::to_string(data.size()));
  }
  return data;
}

Bytes sha256Parts(std::initializer_list<ByteView> parts) {
  Sha256 hasher;
  // Part lengths are not hashed, so "ab", "c" and "a", "bc" give one digest; callers need parts of
  // fixed length to keep the boundaries clear.
  for (ByteView part : parts) hasher.update(part);
  return hasher.finish();
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile std::uint8_t difference = 0;
  // XOR leaves the differing bits and OR keeps them: 0x0F against 0x0D sets 0x02, which later
  // equal bytes cannot clear.
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace varnel
