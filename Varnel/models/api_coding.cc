/*
 * Dates and JSON text are turned into values and back here. A date is read by a left-to-right
 * scanner that fills calendar fields and a zone offset, which dateFromCalendarFields then combines
 * into an instant. parseDate tries the fractional style before the whole-seconds one, and
 * decodeDate turns a refused text into a thrown error that quotes it. serialize and parseJSON wrap
 * the nlohmann library, so that its type errors on writing and its exceptions on parsing leave as
 * std::invalid_argument and DecodingError.
 */
#include "Varnel/models/api_coding.h"

#include <cstdint>
#include <stdexcept>

namespace varnel::APICoding {
namespace {

// Reads the text from left to right; every step fails (returns false) without moving on bad input.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return position_ == text_.size(); }

  bool literal(char c) {
    if (atEnd() || text_[position_] != c) return false;
    ++position_;
    return true;
  }

  bool peek(char c) const { return !atEnd() && text_[position_] == c; }

  // Exactly `count` decimal digits.
  bool digits(int count, int& value) {
    // position_ never passes the end of the text, so the subtraction cannot wrap, and the check
    // keeps each index of the loop inside the text.
    if (text_.size() - position_ < static_cast<std::size_t>(count)) return false;
    int result = 0;
    for (int i = 0; i < count; ++i) {
      char c = text_[position_ + i];
      if (c < '0' || c > '9') return false;
      result = result * 10 + (c - '0');
    }
    // Position and output change only after all digits have passed, so a failed call leaves both
    // as they were.
    position_ += count;
    value = result;
    return true;
  }

  // 1 to 9 digits of a decimal fraction of a second, as nanoseconds.
  bool fraction(std::int64_t& nanos) {
    std::int64_t result = 0;
    int count = 0;
    while (!atEnd() && text_[position_] >= '0' && text_[position_] <= '9') {
      // A tenth digit is refused rather than cut off, which also keeps the result below one
      // second.
      if (++count > 9) return false;
      result = result * 10 + (text_[position_++] - '0');
    }
    if (count == 0) return false;
    // Scales to nine digits: "12" reads as 12 and, after seven more factors of ten, gives
    // 120000000 ns.
    for (int i = count; i < 9; ++i) result *= 10;
    nanos = result;
    return true;
  }

  // "Z" (offset 0) or a sign, two hour digits, an optional ":" and two minute digits.
  bool zone(std::int64_t& offsetSeconds) {
    if (literal('Z')) {
      offsetSeconds = 0;
      return true;
    }
    int sign = literal('+') ? 1 : literal('-') ? -1 : 0;
    int hours = 0;
    int minutes = 0;
    if (sign == 0 || !digits(2, hours)) return false;
    // The result is ignored because the colon is optional: "+0130" and "+01:30" read alike.
    literal(':');
    if (!digits(2, minutes) || hours > 23 || minutes > 59) return false;
    // "+0130" gives 3600 + 30 * 60 = 5400, and "-05:00" gives -18000.
    offsetSeconds = sign * (hours * 3600 + minutes * 60);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// The calendar parts of a date text and the offset of its zone.
struct DateFields {
  CalendarFields calendar;
  std::int64_t offsetSeconds = 0;
};

bool scanDate(std::string_view text, bool withFraction, DateFields& fields) {
  DateScanner scanner(text);
  // The chain stops at the first mismatch and may leave the fields partly filled, so they count
  // only when the scan returns true. Only widths and separators are checked here: month 13 passes
  // and is left to dateFromCalendarFields.
  bool ok = scanner.digits(4, fields.calendar.year) && scanner.literal('-') &&
            scanner.digits(2, fields.calendar.month) && scanner.literal('-') &&
            scanner.digits(2, fields.calendar.day) && scanner.literal('T') &&
            scanner.digits(2, fields.calendar.hour) && scanner.literal(':') &&
            scanner.digits(2, fields.calendar.minute) && scanner.literal(':') &&
            scanner.digits(2, fields.calendar.second);
  if (!ok) return false;
  if (withFraction) {
    if (!scanner.literal('.') || !scanner.fraction(fields.calendar.nanosecond)) return false;
  } else if (scanner.peek('.')) {
    return false;
  }
  // Requiring the end of the text refuses anything after the zone, even a space.
  return scanner.zone(fields.offsetSeconds) && scanner.atEnd();
}

}  // namespace

std::string DateStyle::format(Date date) const {
  return formatUTCDate(date, 'T', includesFractionalSeconds) + "Z";
}

std::optional<Date> DateStyle::parse(std::string_view text) const {
  DateFields fields;
  if (!scanDate(text, includesFractionalSeconds, fields)) return std::nullopt;
  return dateFromCalendarFields(fields.calendar, fields.offsetSeconds);
}

DateStyle makeDateStyle(bool includingFractionalSeconds) {
  return DateStyle{.includesFractionalSeconds = includingFractionalSeconds};
}

const DateStyle& fractionalSecondsStyle() {
  // A function-local static is initialised once, even when several threads make the first call, so
  // the returned reference can be shared.
  static const DateStyle style = makeDateStyle(true);
  return style;
}

const DateStyle& wholeSecondsStyle() {
  static const DateStyle style = makeDateStyle(false);
  return style;
}

std::string formatDate(Date date) { return fractionalSecondsStyle().format(date); }

std::optional<Date> parseDate(std::string_view text) {
  // The order cannot change the result: one style demands a "." after the seconds and the other
  // refuses it, so no text suits both.
  if (std::optional<Date> date = fractionalSecondsStyle().parse(text)) return date;
  return wholeSecondsStyle().parse(text);
}

nlohmann::ordered_json encodeDate(Date date) { return formatDate(date); }

Date decodeDate(const nlohmann::json& value) {
  // Null is tested first because it is not a string either and would otherwise be reported as a
  // type mismatch.
  if (value.is_null()) throwValueNotFound(JSONCoder<Date>::typeName);
  if (!value.is_string()) throwTypeMismatch(JSONCoder<Date>::typeName, value);
  const std::string& text = value.get_ref<const std::string&>();
  std::optional<Date> date = parseDate(text);
  if (!date) throwDataCorrupted("Invalid ISO-8601 date: " + text);
  return *date;
}

std::string serialize(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::type_error& error) {
    throw std::invalid_argument(std::string("Cannot write JSON: ") + error.what());
  }
}

nlohmann::json parseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    // A syntax error, and also a number too large for a double (1e400), which the parser reports
    // as out of range rather than as a syntax error.
    throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                        std::string("The given data was not valid JSON. ") + error.what());
  }
}

}  // namespace varnel::APICoding
