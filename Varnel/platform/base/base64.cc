/*
 * Converts between bytes and base64 text in the standard or URL alphabet, with or without padding.
 * Both directions shift their input through a small bit buffer and take out whole groups, 6 bits
 * when encoding and 8 when decoding. Decoding looks characters up in tables built at compile time
 * from the alphabets the encoder uses, and returns nullopt for text the encoder could not have
 * written.
 */
#include "Varnel/platform/base/base64.h"

#include <array>
#include <cstdint>

namespace varnel {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::string_view characters(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::standard ? kStandardAlphabet : kURLAlphabet;
}

// The 6-bit value of each character of `alphabet`, -1 for every other byte.
constexpr std::array<std::int8_t, 256> valuesOf(std::string_view alphabet) {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast keeps the index from going negative where char is signed.
    values[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

constexpr std::array<std::int8_t, 256> kStandardValues = valuesOf(kStandardAlphabet);
constexpr std::array<std::int8_t, 256> kURLValues = valuesOf(kURLAlphabet);

// Strips the "=" padding of a padded text; nothing when the padding is not exactly what the
// encoder writes.
std::optional<std::string_view> withoutPadding(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  return text.substr(0, text.size() - pads);
}

}  // namespace

std::string base64Encode(ByteView bytes, Base64Alphabet alphabet, Base64Padding padding) {
  std::string_view digits = characters(alphabet);
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::uint8_t byte : bytes) {
    // Bits already written are shifted out at the top; at most 12 pending bits matter, so the wrap
    // is harmless.
    bits = (bits << 8) | byte;
    bit_count += 8;
    while (bit_count >= 6) {
      bit_count -= 6;
      text += digits[(bits >> bit_count) & 0x3F];
    }
  }
  // Left-over bits are filled with zeros on the right: byte 0x41 gives 16, then 1 shifted to 16,
  // hence "QQ".
  if (bit_count > 0) text += digits[(bits << (6 - bit_count)) & 0x3F];
  if (padding == Base64Padding::padded) {
    while (text.size() % 4 != 0) text += '=';
  }
  return text;
}

std::optional<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet,
                                  Base64Padding padding) {
  if (padding == Base64Padding::padded) {
    std::optional<std::string_view> stripped = withoutPadding(text);
    if (!stripped) return std::nullopt;
    text = *stripped;
  }
  // One character alone carries no whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  const std::array<std::int8_t, 256>& values =
      alphabet == Base64Alphabet::standard ? kStandardValues : kURLValues;
  Bytes bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    std::int8_t value = values[static_cast<std::uint8_t>(c)];
    // This also rejects "=" in unpadded text, or a third one left after stripping.
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
    }
  }
  // The unused trailing bits must be zero, so that each byte string has exactly one text.
  if ((bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace varnel
