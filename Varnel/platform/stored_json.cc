/*
 * Writes structured values as compact JSON text and reads them back, with the base64 and date
 * conversions used inside that JSON. Writing first searches the tree for binary values and
 * non-finite numbers, and makes a normalized copy only when it finds one. Reading parses the text,
 * and the helpers for bytes and dates then check the type of a node before taking its value.
 * encodeStoredJson and decodeStoredJson turn exceptions of the JSON library into DatabaseError.
 */
#include "Varnel/platform/stored_json.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace varnel {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(ByteView bytes) {
  std::string text;
  // Every started group of 3 bytes takes 4 characters, so 4 bytes need 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    // The bytes fill the 24-bit group from the top and missing ones stay zero, which gives the
    // zero low bits that unbase64 insists on.
    std::uint32_t group = bytes[i] << 16;
    if (count > 1) group |= bytes[i + 1] << 8;
    if (count > 2) group |= bytes[i + 2];
    for (std::size_t j = 0; j < 4; ++j) {
      // `count` bytes need count + 1 characters, the rest is padding. The single byte 0x4D gives
      // group 0x4D0000, whose first two 6-bit values are 19 and 16: "TQ==".
      text += j <= count ? kBase64Alphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return text;
}

// The 6-bit value of each alphabet character, -1 for other characters.
constexpr std::array<int, 256> base64Values() {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  }
  return values;
}

// Strict decoding: line breaks, missing padding and characters outside the alphabet all make the
// result absent. An empty text gives empty bytes, not absence.
std::optional<Bytes> unbase64(std::string_view text) {
  static constexpr std::array<int, 256> kValues = base64Values();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Takes at most two padding characters from the end. Any other '=' stays in the range decoded
  // below, where its value of -1 refuses the text.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int value = kValues[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      bytes.insert(bytes.end(),
                   {static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                    static_cast<std::uint8_t>(group)});
      // Cleared so that after the loop `group` holds nothing but the bits of an unfinished last
      // group.
      group = 0;
    }
  }
  // The last group: 2 or 3 characters carry 1 or 2 bytes; bits below them must be zero.
  if (padding == 2) {
    // Two characters carry 12 bits, of which 8 are data. "TQ==" gives 0x4D0 and the byte 0x4D;
    // "TR==" gives 0x4D1 and is refused, so one byte string has one accepted text.
    if ((group & 0xf) != 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (padding == 1) {
    // Three characters carry 18 bits, of which 16 are data: "TWE=" gives the bytes 0x4D and 0x61.
    if ((group & 0x3) != 0) return std::nullopt;
    bytes.insert(bytes.end(),
                 {static_cast<std::uint8_t>(group >> 10), static_cast<std::uint8_t>(group >> 2)});
  }
  return bytes;
}

// A copy of `json` with binary values as base64 strings; throws for non-finite numbers.
nlohmann::json normalized(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::binary:
      // The string holds the bytes alone; a subtype on the binary value is not kept.
      return base64(json.get_binary());
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(json.get<double>())) {
        // Refused here because the library would otherwise write such a number as null without an
        // error.
        throw DatabaseError::encoding("a JSON value holds a non-finite number");
      }
      return json;
    case nlohmann::json::value_t::array: {
      nlohmann::json copy = nlohmann::json::array();
      for (const auto& element : json) copy.push_back(normalized(element));
      return copy;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json copy = nlohmann::json::object();
      for (const auto& [name, member] : json.items()) copy[name] = normalized(member);
      return copy;
    }
    default:
      return json;
  }
}

// Whether `json` holds a binary value or a non-finite number anywhere, which `normalized` must
// replace or refuse. Most stored values hold neither and are written without a copy.
bool needsNormalizing(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::binary:
      return true;
    case nlohmann::json::value_t::number_float:
      return !std::isfinite(json.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      // Iterating an object yields its member values, so one branch serves arrays and objects. The
      // search stops at the first hit.
      return std::ranges::any_of(json, [](const nlohmann::json& e) { return needsNormalizing(e); });
    default:
      return false;
  }
}

}  // namespace

std::string encodeStoredJson(const nlohmann::json& json) {
  // nlohmann::json keeps object members in a std::map, so they are written in name order.
  try {
    constexpr auto kStrict = nlohmann::json::error_handler_t::strict;
    // Indent -1 means compact, and `false` leaves non-ASCII characters as UTF-8 instead of
    // escaping them. Strict handling throws on invalid UTF-8, which the catch below reports as an
    // encoding error.
    if (!needsNormalizing(json)) return json.dump(-1, ' ', false, kStrict);
    return normalized(json).dump(-1, ' ', false, kStrict);
  } catch (const nlohmann::json::exception& error) {
    throw DatabaseError::encoding(std::string("JSON cannot be written: ") + error.what());
  }
}

nlohmann::json decodeStoredJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    throw DatabaseError::decoding(std::string("not JSON: ") + error.what());
  }
}

nlohmann::json storedJsonBytes(ByteView bytes) { return base64(bytes); }

Bytes bytesFromStoredJson(const nlohmann::json& json) {
  std::optional<Bytes> bytes;
  if (json.is_string()) bytes = unbase64(json.get_ref<const std::string&>());
  // Reached both for JSON that is not a string and for a string that unbase64 refuses.
  if (!bytes) throw DatabaseError::decoding("expected base64 text in JSON");
  return *bytes;
}

nlohmann::json storedJsonDate(Date date) {
  // floor rounds towards the past before 1970 too: -1.5 ms becomes -2, where a plain duration_cast
  // would give -1.
  auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(date);
  return static_cast<std::int64_t>(milliseconds.time_since_epoch().count());
}

Date dateFromStoredJson(const nlohmann::json& json) {
  // The largest count of milliseconds that can be multiplied by 1'000'000 to nanoseconds within 64
  // bits. The range is tested before the Date is built, as the conversion itself would not report
  // an overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // False for numbers parsed as floating point, so 5.0 is refused although its value is whole.
  if (json.is_number_integer()) {
    // An unsigned JSON number above the signed range reads as out of range, not as negative.
    bool fits = json.is_number_unsigned()
                    ? json.get<std::uint64_t>() <= static_cast<std::uint64_t>(kLimit)
                    : json.get<std::int64_t>() >= -kLimit && json.get<std::int64_t>() <= kLimit;
    if (fits) return Date(std::chrono::milliseconds(json.get<std::int64_t>()));
  }
  throw DatabaseError::decoding("expected milliseconds since 1970 in JSON");
}

}  // namespace varnel
