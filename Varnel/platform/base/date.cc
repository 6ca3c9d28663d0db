#include "Varnel/platform/base/date.h"

namespace varnel {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

}  // namespace

CalendarFields calendarFields(Date date) {
  using namespace std::chrono;
  auto day = floor<days>(date);
  year_month_day calendar(day);
  hh_mm_ss time(date - day);
  return CalendarFields{static_cast<int>(calendar.year()),
                        static_cast<int>(static_cast<unsigned>(calendar.month())),
                        static_cast<int>(static_cast<unsigned>(calendar.day())),
                        static_cast<int>(time.hours().count()),
                        static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()),
                        time.subseconds().count()};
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
  std::int64_t count = 0;
  if (__builtin_mul_overflow(seconds, kNanosecondsPerSecond, &count) ||
      __builtin_add_overflow(count, fields.nanosecond, &count)) {
    return std::nullopt;
  }
  return Date(nanoseconds(count));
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
