#include "Varnel/platform/sqlite/stored_json.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "Varnel/platform/base/base64.h"

namespace varnel {
namespace {

std::string base64(ByteView bytes) {
  return base64Encode(bytes, Base64Alphabet::standard, Base64Padding::padded);
}

std::optional<Bytes> unbase64(std::string_view text) {
  return base64Decode(text, Base64Alphabet::standard, Base64Padding::padded);
}

// A copy of `json` with binary values as base64 strings; throws for non-finite numbers.
nlohmann::json normalized(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::binary:
      return base64(json.get_binary());
    case nlohmann::json::value_t::number_float:
      if (!std::isfinite(json.get<double>())) {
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
  if (!bytes) throw DatabaseError::decoding("expected base64 text in JSON");
  return *bytes;
}

nlohmann::json storedJsonDate(Date date) {
  auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(date);
  return static_cast<std::int64_t>(milliseconds.time_since_epoch().count());
}

Date dateFromStoredJson(const nlohmann::json& json) {
  // An unsigned JSON number above the signed range reads as out of range, not as negative.
  if (json.is_number_integer() &&
      (!json.is_number_unsigned() ||
       json.get<std::uint64_t>() <= std::numeric_limits<std::uint64_t>::max() / 2)) {
    auto milliseconds = json.get<std::int64_t>();
    if (auto date = dateFromUnixTime(milliseconds / 1000, milliseconds % 1000 * 1'000'000)) {
      return *date;
    }
  }
  throw DatabaseError::decoding("expected milliseconds since 1970 in JSON");
}

}  // namespace varnel
