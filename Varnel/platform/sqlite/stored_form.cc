/*
 * Turns SQLite values back into integers, text, booleans and dates, and throws a decoding error
 * naming what was expected and what was found when that fails. Each load chooses by the kind of
 * the stored value: a date comes from text through DateForm::parse, or from a number of seconds.
 * The parsing helpers report bad input as an absent value, and the load functions turn that
 * absence into the error.
 */
#include "Varnel/platform/sqlite/stored_form.h"

#include <cmath>

namespace varnel {
namespace {

[[noreturn]] void throwUnexpected(const char* expected, const DatabaseValue& stored) {
  throw DatabaseError::decoding(std::string("expected ") + expected + ", found " +
                                stored.describe());
}

// Reads `width` ASCII digits at `position`; absent when any of them is not a digit.
std::optional<int> readDigits(std::string_view text, std::size_t position, std::size_t width) {
  // A range past the end counts as absent, so callers can probe fixed positions before they know
  // the length of the text.
  if (position + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = position; i < position + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Nanoseconds of a fraction written with any number of digits (digits after the ninth are cut).
std::optional<std::int64_t> readFraction(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    // Digits after the ninth add nothing but are still checked, so a stray letter there makes the
    // whole fraction absent.
    if (i < 9) value = value * 10 + (digits[i] - '0');
  }
  // Scales a short fraction up to nanoseconds: "25" gives 25, then seven more zeros, 250000000.
  for (std::size_t i = digits.size(); i < 9; ++i) value *= 10;
  return value;
}

struct TimeOfDay {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  std::int64_t fraction = 0;  // nanoseconds
};

// Reads "HH:mm", "HH:mm:ss" or "HH:mm:ss.f..." (all of `text`).
std::optional<TimeOfDay> parseTimeOfDay(std::string_view text) {
  TimeOfDay time;
  auto hours = readDigits(text, 0, 2);
  auto minutes = readDigits(text, 3, 2);
  // Minutes are present only when the text has at least 5 characters, so text[2] exists. Ranges
  // are not checked here: "99:99" passes, and DateForm::parse hands the fields on to
  // dateFromCalendarFields.
  if (!hours || !minutes || text.size() < 5 || text[2] != ':') return std::nullopt;
  time.hours = *hours;
  time.minutes = *minutes;
  if (text.size() > 5) {
    auto seconds = readDigits(text, 6, 2);
    if (!seconds || text[5] != ':') return std::nullopt;
    time.seconds = *seconds;
    if (text.size() > 8) {
      // The fraction must run to the end of the text. "17:05:02." fails on its empty fraction and
      // "17:05:02Z" on the missing point.
      auto fraction = text[8] == '.' ? readFraction(text.substr(9)) : std::nullopt;
      if (!fraction) return std::nullopt;
      time.fraction = *fraction;
    }
  }
  return time;
}

// Seconds since 1970 as another writer stores them, rounded to the millisecond that the date
// text keeps. The whole seconds and the fraction are taken apart exactly before the fraction is
// rounded: 1700000000.25 is .250, never .249.
std::optional<Date> dateFromSeconds(double seconds) {
  constexpr double kBeyondAnyDate = 1e12;  // more seconds than Date holds either way
  // This must come before the casts below, since converting NaN or a double beyond 64 bits to an
  // integer is undefined.
  if (!std::isfinite(seconds) || std::fabs(seconds) >= kBeyondAnyDate) return std::nullopt;
  // floor keeps the fraction non-negative before 1970 too: -0.25 becomes whole -1 and 750
  // milliseconds.
  double whole = std::floor(seconds);
  std::int64_t milliseconds = std::llround((seconds - whole) * 1000.0);  // 0 to 1000
  // A fraction that rounds up to 1000, as in 1.9996, is passed on as a full second of nanoseconds
  // beside whole second 1.
  return dateFromUnixTime(static_cast<std::int64_t>(whole), milliseconds * 1'000'000);
}

}  // namespace

IntegerForm::Value IntegerForm::load(const DatabaseValue& stored) const {
  if (const std::int64_t* value = stored.integer()) return *value;
  throwUnexpected("an integer", stored);
}

TextForm::Value TextForm::load(const DatabaseValue& stored) const {
  if (const std::string* value = stored.text()) return *value;
  throwUnexpected("a text", stored);
}

TextForm::Value TextForm::load(DatabaseValue&& stored) const {
  // Moves the string out, so `stored` must not be read for its text afterwards. On the failing
  // path nothing has been moved and the error can still describe it.
  if (std::string* value = stored.text()) return std::move(*value);
  throwUnexpected("a text", stored);
}

BooleanForm::Value BooleanForm::load(const DatabaseValue& stored) const {
  if (const std::int64_t* value = stored.integer()) return *value != 0;
  // Compared as a double, without cutting to an integer first, so 0.5 reads as true.
  if (const double* value = stored.real()) return *value != 0;
  throwUnexpected("a boolean number", stored);
}

DateForm::Value DateForm::load(const DatabaseValue& stored) const {
  std::optional<Date> date;
  if (const std::string* text = stored.text()) {
    return loadText(*text);
  } else if (const std::int64_t* seconds = stored.integer()) {
    date = dateFromUnixTime(*seconds);
  } else if (const double* seconds = stored.real()) {
    date = dateFromSeconds(*seconds);
  } else {
    throwUnexpected("a date", stored);
  }
  if (!date) throwUnexpected("a date", stored);
  return *date;
}

DateForm::Value DateForm::loadText(std::string_view stored) const {
  std::optional<Date> date = parse(stored);
  // The view is wrapped in a DatabaseValue just for the message, so both ways of loading a text
  // date fail with the same wording.
  if (!date) throwUnexpected("a date", DatabaseValue(stored));
  return *date;
}

std::string DateForm::format(Date date) { return formatUTCDate(date, ' ', true); }

std::optional<Date> DateForm::parse(std::string_view text) {
  auto year = readDigits(text, 0, 4);
  auto month = readDigits(text, 5, 2);
  auto day = readDigits(text, 8, 2);
  // A day that was read proves at least 10 characters, so text[4] and text[7] exist. The digit
  // reads must stay ahead of these tests.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Stays at midnight when the text is a date alone.
  TimeOfDay time;
  if (text.size() > 10) {
    if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
    auto parsed = parseTimeOfDay(text.substr(11));
    if (!parsed) return std::nullopt;
    time = *parsed;
  }
  return dateFromCalendarFields(
      CalendarFields{*year, *month, *day, time.hours, time.minutes, time.seconds, time.fraction});
}

}  // namespace varnel
