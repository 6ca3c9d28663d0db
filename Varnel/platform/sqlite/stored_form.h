// Varnel/platform/sqlite/stored_form.h
//
// The stored form of each kind of record field, written once and shared by every record and query.
//
//   integer      INTEGER
//   text         TEXT
//   boolean      INTEGER 0 or 1; any non-zero number reads as true
//   date         TEXT "yyyy-MM-dd HH:mm:ss.SSS" in UTC (fixed width, so text order is time order);
//                reading also accepts the shorter texts "yyyy-MM-dd", "yyyy-MM-dd HH:mm",
//                "yyyy-MM-dd HH:mm:ss", any number of fraction digits, "T" in place of the space,
//                and numbers of seconds since 1970 (a REAL is rounded to the millisecond)
//   enumeration  TEXT holding the case's text; a text that names no case cannot be read
//   absent       NULL (an optional field without a value)
//   structured   TEXT holding compact JSON with sorted members
//   (Varnel/platform/sqlite/stored_json.h)
//
// A stored form is a small const object with `Value`, `store(const Value&) -> DatabaseValue` and
// `load(const DatabaseValue&) -> Value`. `load` throws DatabaseError of kind decoding when the
// stored value has no meaning as a `Value` (NULL where a value is required, a text that is not a
// date, ...); `store` throws DatabaseError of kind encoding when a value has no stored form.

#ifndef VARNEL_PLATFORM_SQLITE_STORED_FORM_H_
#define VARNEL_PLATFORM_SQLITE_STORED_FORM_H_

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Varnel/platform/base/date.h"
#include "Varnel/platform/sqlite/database_error.h"
#include "Varnel/platform/sqlite/database_value.h"

namespace varnel {

template <typename Form>
concept StoredForm = requires(const Form& form, const typename Form::Value& value,
                              const DatabaseValue& stored) {
  { form.store(value) } -> std::same_as<DatabaseValue>;
  { form.load(stored) } -> std::same_as<typename Form::Value>;
};

// 64-bit signed integers as INTEGER. Reads only INTEGER values.
struct IntegerForm {
  using Value = std::int64_t;
  DatabaseValue store(Value value) const { return DatabaseValue(value); }
  Value load(const DatabaseValue& stored) const;
};

// Text as TEXT. Reads only TEXT values.
struct TextForm {
  using Value = std::string;
  DatabaseValue store(const Value& value) const { return DatabaseValue(value); }
  Value load(const DatabaseValue& stored) const;
  // The same, taking the text over from a value read for this load alone (no second copy).
  Value load(DatabaseValue&& stored) const;
};

// Booleans as INTEGER 0 or 1. Reads INTEGER and REAL values; non-zero is true.
struct BooleanForm {
  using Value = bool;
  DatabaseValue store(Value value) const { return DatabaseValue(value); }
  Value load(const DatabaseValue& stored) const;
};

// Dates as fixed-width UTC text with milliseconds. Writing cuts the time down to the whole
// millisecond below it (also before 1970), so two dates within one millisecond have one stored
// form and a date read back can be up to 1 ms earlier than the one written.
struct DateForm {
  using Value = Date;
  DatabaseValue store(Value value) const { return DatabaseValue(format(value)); }
  Value load(const DatabaseValue& stored) const;
  // The same for a TEXT value, read in place.
  Value loadText(std::string_view stored) const;

  // "yyyy-MM-dd HH:mm:ss.SSS" of `date` in UTC, for example "2024-03-09 17:05:02.123". This is
  // also the form in which SQL compares a date bound as a parameter with a date column.
  static std::string format(Date date);

  // The date of one of the accepted date texts (see the file comment), read as UTC; absent for
  // any other text and for dates outside the range of `Date` (about 1678 to 2261).
  static std::optional<Date> parse(std::string_view text);
};

// An enumeration as the text of its case. `toText` maps a case to its text; `fromText` maps a
// text to its case, or to nothing when the text names no case (the stored value then cannot be
// read). Build with the two functions: `EnumForm(&statusText, &parseStatus)`.
template <typename ToText, typename FromText>
class EnumForm {
 public:
  using Value = typename std::invoke_result_t<const FromText&, std::string_view>::value_type;

  EnumForm(ToText toText, FromText fromText)
      : toText_(std::move(toText)), fromText_(std::move(fromText)) {}

  DatabaseValue store(const Value& value) const {
    return DatabaseValue(std::string(std::string_view(toText_(value))));
  }

  Value load(const DatabaseValue& stored) const {
    const std::string* text = stored.text();
    if (text == nullptr) {
      throw DatabaseError::decoding("expected the text of a case, found " + stored.describe());
    }
    std::optional<Value> value = fromText_(*text);
    if (!value) throw DatabaseError::decoding("no case has the text \"" + *text + "\"");
    return *value;
  }

 private:
  ToText toText_;
  FromText fromText_;
};

// An optional value: absent as NULL, present in the stored form of `Form`.
template <StoredForm Form>
struct OptionalForm {
  using Value = std::optional<typename Form::Value>;
  Form form;

  DatabaseValue store(const Value& value) const {
    return value ? form.store(*value) : DatabaseValue();
  }
  Value load(const DatabaseValue& stored) const {
    if (stored.isNull()) return std::nullopt;
    return form.load(stored);
  }
  Value load(DatabaseValue&& stored) const {
    if (stored.isNull()) return std::nullopt;
    return form.load(std::move(stored));
  }
  Value loadText(std::string_view stored) const requires
      requires(const Form& inner, std::string_view text) {
    inner.loadText(text);
  }
  { return form.loadText(stored); }
};

// The stored form that a field type has without being told: integers, text, booleans, dates and
// optionals of these. Enumerations and structured values name their form explicitly.
template <typename T>
struct DefaultFormFor;
template <>
struct DefaultFormFor<std::int64_t> {
  using type = IntegerForm;
};
template <>
struct DefaultFormFor<std::string> {
  using type = TextForm;
};
template <>
struct DefaultFormFor<bool> {
  using type = BooleanForm;
};
template <>
struct DefaultFormFor<Date> {
  using type = DateForm;
};
template <typename T>
struct DefaultFormFor<std::optional<T>> {
  using type = OptionalForm<typename DefaultFormFor<T>::type>;
};
template <typename T>
using DefaultForm = typename DefaultFormFor<T>::type;

// `value` in its default stored form, for binding as a statement argument:
// `tx.execute("UPDATE sync_state SET updatedAt = ? WHERE id = 1", {storedValue(now)})`.
template <typename T>
DatabaseValue storedValue(const T& value) {
  return DefaultForm<T>{}.store(value);
}

}  // namespace varnel

#endif  // VARNEL_PLATFORM_SQLITE_STORED_FORM_H_
