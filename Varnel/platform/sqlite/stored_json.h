// Varnel/platform/sqlite/stored_json.h
//
// Structured values in the database: a value is stored as UTF-8 JSON text, compact (no white space)
// and with the members of every object ordered by name, so the same value always gives the same
// text and an unchanged value never counts as a changed column. Inside that JSON, byte strings are
// standard base64 text (with padding), dates are whole milliseconds since 1970, and non-finite
// numbers cannot be stored. The member names and layout are those of the value type's own coding,
// which the record declaration supplies as a pair of functions (to JSON, from JSON).

#ifndef VARNEL_PLATFORM_SQLITE_STORED_JSON_H_
#define VARNEL_PLATFORM_SQLITE_STORED_JSON_H_

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/platform/sqlite/database_value.h"

namespace varnel {

// The stored JSON text of `json`: compact, object members sorted by name, binary values
// (nlohmann::json::binary) written as standard base64 strings. Throws DatabaseError of kind
// encoding for a NaN or infinite number and for a string that is not valid UTF-8.
std::string encodeStoredJson(const nlohmann::json& json);

// Parses stored JSON text. Throws DatabaseError of kind decoding when `text` is not one JSON
// value.
nlohmann::json decodeStoredJson(std::string_view text);

// The JSON of a byte string inside a stored value: its standard base64 text. (A binary value left
// in the JSON by a to-JSON function is written the same way by `encodeStoredJson`.)
nlohmann::json storedJsonBytes(ByteView bytes);

// The byte string of a base64 text inside a stored value. Throws DatabaseError of kind decoding
// when `json` is not a string of strict standard base64 (with padding).
Bytes bytesFromStoredJson(const nlohmann::json& json);

// The JSON of a date inside a stored value: whole milliseconds since 1970 (cut down to the
// millisecond below, as the date column form does).
nlohmann::json storedJsonDate(Date date);

// The date of milliseconds since 1970 inside a stored value. Throws DatabaseError of kind
// decoding when `json` is not an integer or the date is out of range.
Date dateFromStoredJson(const nlohmann::json& json);

// A structured value as stored JSON text. `toJson` maps a value to its JSON, `fromJson` maps JSON
// back to a value and throws (any std::exception) when it cannot; `load` reports that, and text
// that is not JSON, as DatabaseError of kind decoding. Build with the two functions:
// `JsonForm(&encryptionToJson, &encryptionFromJson)`.
template <typename ToJson, typename FromJson>
class JsonForm {
 public:
  using Value = std::remove_cvref_t<std::invoke_result_t<const FromJson&, const nlohmann::json&>>;

  JsonForm(ToJson toJson, FromJson fromJson)
      : toJson_(std::move(toJson)), fromJson_(std::move(fromJson)) {}

  DatabaseValue store(const Value& value) const {
    return DatabaseValue(encodeStoredJson(toJson_(value)));
  }

  Value load(const DatabaseValue& stored) const {
    const std::string* text = stored.text();
    if (text == nullptr) {
      throw DatabaseError::decoding("expected JSON text, found " + stored.describe());
    }
    nlohmann::json json = decodeStoredJson(*text);
    try {
      return fromJson_(json);
    } catch (const DatabaseError&) {
      throw;
    } catch (const std::exception& error) {
      throw DatabaseError::decoding(std::string("JSON does not decode: ") + error.what());
    }
  }

 private:
  ToJson toJson_;
  FromJson fromJson_;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_STORED_JSON_H_
