// Varnel/platform/sqlite/database_value.h
//
// One SQLite value (NULL, 64-bit integer, real, text or blob) as it is bound to a statement
// parameter or read from a result column. Stored forms (Varnel/platform/sqlite/stored_form.h) turn
// record fields into these values and back; comparing two of them is comparing what the database
// holds.

#ifndef VARNEL_PLATFORM_SQLITE_DATABASE_VALUE_H_
#define VARNEL_PLATFORM_SQLITE_DATABASE_VALUE_H_

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Varnel/platform/base/bytes.h"

namespace varnel {

// A plain value: copyable, comparable (same type and same content; 1 and 1.0 differ).
class DatabaseValue final {
 public:
  enum class Type { null, integer, real, text, blob };

  // NULL.
  DatabaseValue() = default;
  DatabaseValue(std::nullptr_t) {}
  DatabaseValue(std::nullopt_t) {}

  // An INTEGER. Any signed integer type, and unsigned types narrower than 64 bits (a 64-bit
  // unsigned value may not fit, so it must be converted by the caller).
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char> &&
           (std::is_signed_v<Integer> || sizeof(Integer) < sizeof(std::int64_t)))
      DatabaseValue(Integer value)
      : storage_(static_cast<std::int64_t>(value)) {}

  // INTEGER 1 or 0: the stored form of booleans.
  DatabaseValue(bool value) : storage_(static_cast<std::int64_t>(value ? 1 : 0)) {}

  // A REAL. SQLite stores a NaN as NULL.
  DatabaseValue(double value) : storage_(value) {}

  // TEXT (UTF-8 expected; the bytes are stored as given).
  DatabaseValue(std::string value) : storage_(std::move(value)) {}
  DatabaseValue(std::string_view value) : storage_(std::string(value)) {}
  DatabaseValue(const char* value) : storage_(std::string(value)) {}

  // A BLOB (an empty one is still a BLOB, not NULL).
  DatabaseValue(Bytes value) : storage_(std::move(value)) {}

  Type type() const noexcept { return static_cast<Type>(storage_.index()); }
  bool isNull() const noexcept { return type() == Type::null; }

  // The held value when it has that type, else null.
  const std::int64_t* integer() const noexcept { return std::get_if<std::int64_t>(&storage_); }
  const double* real() const noexcept { return std::get_if<double>(&storage_); }
  const std::string* text() const noexcept { return std::get_if<std::string>(&storage_); }
  std::string* text() noexcept { return std::get_if<std::string>(&storage_); }
  const Bytes* blob() const noexcept { return std::get_if<Bytes>(&storage_); }

  // A short description for messages: "NULL", "integer 3", "text \"...\"" (text cut after 40
  // bytes), "blob of 12 bytes".
  std::string describe() const;

  friend bool operator==(const DatabaseValue&, const DatabaseValue&) = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> storage_;
};

// The values bound to a statement's parameters, in parameter order.
using Arguments = std::vector<DatabaseValue>;

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_DATABASE_VALUE_H_
