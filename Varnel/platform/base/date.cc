#include "Varnel/platform/base/date.h"

#include <limits>

namespace varnel {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;

constexpr __int128 kEarliest = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kLatest = std::numeric_limits<std::int64_t>::max();
// The start of the millisecond that holds the earliest Date, below the earliest Date.
constexpr __int128 kEarliestMillisecond =
    (kEarliest / kNanosecondsPerMillisecond - 1) * kNanosecondsPerMillisecond;

}  // namespace

std::optional<Date> dateFromUnixTime(std::int64_t seconds, std::int64_t nanoseconds) {
  // 128 bits hold any product and sum of two 64-bit values here, so nothing overflows on the way
  // to an instant that Date holds.
  __int128 count = static_cast<__int128>(seconds) * kNanosecondsPerSecond + nanoseconds;
  if (count > kLatest || count < kEarliestMillisecond) return std::nullopt;
  if (count < kEarliest) count = kEarliest;
  return Date(std::chrono::nanoseconds(static_cast<std::int64_t>(count)));
}

UnixTime unixTime(Date date) {
  std::int64_t count = date.time_since_epoch().count();
  UnixTime time{count / kNanosecondsPerSecond, count % kNanosecondsPerSecond};
  if (time.nanoseconds < 0) {
    time.seconds -= 1;
    time.nanoseconds += kNanosecondsPerSecond;
  }
  return time;
}

CalendarFields calendarFields(Date date) {
  using namespace std::chrono;
  // Whole seconds and days are split off by integer division rounding down, never by going back
  // from a day to nanoseconds: the midnight before the earliest Date lies outside its range.
  auto [seconds, nanosecond] = unixTime(date);
  std::int64_t dayCount = seconds / 86'400;
  std::int64_t secondOfDay = seconds % 86'400;
  if (secondOfDay < 0) {
    dayCount -= 1;
    secondOfDay += 86'400;
  }
  year_month_day calendar{sys_days(days(dayCount))};
  return CalendarFields{static_cast<int>(calendar.year()),
                        static_cast<int>(static_cast<unsigned>(calendar.month())),
                        static_cast<int>(static_cast<unsigned>(calendar.day())),
                        static_cast<int>(secondOfDay / 3'600),
                        static_cast<int>(secondOfDay / 60 % 60),
                        static_cast<int>(secondOfDay % 60),
                        nanosecond};
}

std::optional<Date> dateFromCalendarFields(const CalendarFields& fields,
                                           std::int64_t utcOffsetSeconds) {
  using namespace std::chrono;
  if (fields.month < 1 || fields.month > 12 || fields.day < 1 || fields.day > 31) {
    return std::nullopt;
  }
  year_month_day calendar{year(fields.year), month(static_cast<unsigned>(fields.month)),
                          day(static_cast<unsigned>(fields.day))};
  if (!calendar.ok() || fields.hour < 0 || fields.hour > 23 || fields.minute < 0 ||
      fields.minute > 59 || fields.second < 0 || fields.second > 59 || fields.nanosecond < 0 ||
      fields.nanosecond >= kNanosecondsPerSecond) {
    return std::nullopt;
  }
  std::int64_t seconds = sys_days(calendar).time_since_epoch().count() * 86'400LL +
                         fields.hour * 3'600LL + fields.minute * 60LL + fields.second -
                         utcOffsetSeconds;
  return dateFromUnixTime(seconds, fields.nanosecond);
}

std::string formatUTCDate(Date date, char separator, bool withMilliseconds) {
  CalendarFields fields = calendarFields(date);
  // Written digit by digit: this runs for every date of every row and body written, and every
  // year a Date holds has four digits.
  std::string text = withMilliseconds ? "0000-00-00 00:00:00.000" : "0000-00-00 00:00:00";
  auto put = [&](std::size_t last, std::int64_t value, int digits) {
    for (int i = 0; i < digits; ++i, value /= 10)
      text[last - i] = static_cast<char>('0' + value % 10);
  };
  put(3, fields.year, 4);
  put(6, fields.month, 2);
  put(9, fields.day, 2);
  text[10] = separator;
  put(12, fields.hour, 2);
  put(15, fields.minute, 2);
  put(18, fields.second, 2);
  if (withMilliseconds) put(22, fields.nanosecond / 1'000'000, 3);
  return text;
}

}  // namespace varnel
