/*
 * Converts between dates and fixed-width HTTP date text, using built-in English names so that no
 * locale takes part. Parsing checks the separators, reads each field at its fixed place, builds
 * the date, and then compares the weekday with the one computed from it. Formatting fills the same
 * layout from the same tables.
 */
#include "Varnel/platform/http/http_date.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <span>
#include <string_view>

namespace varnel {
namespace {

// Sunday is index 0 to match `c_encoding`, which `weekdayOf` returns.
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The number written by `digits` ASCII digits, or -1.
int readDigits(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    // Signs and blanks fail here too, so "+6" or " 6" is not a number.
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

int indexOf(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (names[index] == name) return static_cast<int>(index);
  }
  return -1;
}

unsigned weekdayOf(Date date) {
  // Floor, not truncation, keeps times before 1970 on their own day: one hour before the epoch is
  // day -1, a Wednesday (3), not Thursday.
  return std::chrono::weekday(std::chrono::floor<std::chrono::days>(date)).c_encoding();
}

}  // namespace

std::optional<Date> parseHTTPDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  constexpr std::string_view kShape = "Www, DD Mmm YYYY HH:MM:SS GMT";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t index : {3u, 4u, 7u, 11u, 16u, 19u, 22u, 25u}) {
    if (text[index] != kShape[index]) return std::nullopt;
  }
  if (text.substr(26) != "GMT") return std::nullopt;
  int weekday = indexOf(text.substr(0, 3), kWeekdays);
  int month = indexOf(text.substr(8, 3), kMonths);
  CalendarFields fields;
  fields.day = readDigits(text.substr(5, 2));
  fields.year = readDigits(text.substr(12, 4));
  fields.hour = readDigits(text.substr(17, 2));
  fields.minute = readDigits(text.substr(20, 2));
  fields.second = readDigits(text.substr(23, 2));
  // An unknown month gives 0 here, but the check below rejects it before the fields are used.
  fields.month = month + 1;
  if (weekday < 0 || month < 0 || fields.day < 0 || fields.year < 0 || fields.hour < 0 ||
      fields.minute < 0 || fields.second < 0) {
    return std::nullopt;
  }
  std::optional<Date> date = dateFromCalendarFields(fields);
  // "Mon, 06 Nov 1994 08:49:37 GMT" fails here, as that day was a Sunday.
  if (!date || weekdayOf(*date) != static_cast<unsigned>(weekday)) return std::nullopt;
  return date;
}

std::string formatHTTPDate(Date date) {
  CalendarFields fields = calendarFields(date);
  char text[40];
  // Passing `data()` to %s works because these views cover whole string literals, which end in a
  // null character.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kWeekdays[weekdayOf(date)].data(), fields.day,
                kMonths[static_cast<std::size_t>(fields.month - 1)].data(), fields.year,
                fields.hour, fields.minute, fields.second);
  return text;
}

}  // namespace varnel
