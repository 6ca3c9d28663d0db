// Varnel/platform/base/date.h
//
// Dates: an instant in UTC with sub-millisecond precision, and its calendar parts on the proleptic
// Gregorian calendar in UTC. The wire and database text forms of dates are built from these by the
// subsystems that own those forms.

#ifndef VARNEL_PLATFORM_BASE_DATE_H_
#define VARNEL_PLATFORM_BASE_DATE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varnel {

// An instant on the wall clock, nanoseconds since 1970-01-01T00:00:00Z (leap seconds not counted).
// Holds the years 1677 to 2262.
using Date = std::chrono::sys_time<std::chrono::nanoseconds>;

// The calendar parts of an instant.
struct CalendarFields {
  int year = 1970;
  int month = 1;                // 1-12
  int day = 1;                  // 1-31
  int hour = 0;                 // 0-23
  int minute = 0;               // 0-59
  int second = 0;               // 0-59
  std::int64_t nanosecond = 0;  // 0-999,999,999
};

// `point` moved by `interval`, saturated at the ends of the range of its time points instead of
// overflowing. For every time point with nanosecond ticks: a Date, an instant of the continuous
// clock.
template <typename Clock>
std::chrono::time_point<Clock, std::chrono::nanoseconds> addSaturating(
    std::chrono::time_point<Clock, std::chrono::nanoseconds> point,
    std::chrono::nanoseconds interval) {
  using Point = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
  std::chrono::nanoseconds::rep sum = 0;
  if (__builtin_add_overflow(point.time_since_epoch().count(), interval.count(), &sum)) {
    return interval.count() > 0 ? Point::max() : Point::min();
  }
  return Point(std::chrono::nanoseconds(sum));
}

// The UTC calendar parts of `date`.
CalendarFields calendarFields(Date date);

// An instant as whole seconds since 1970-01-01T00:00:00Z and the nanoseconds past them.
struct UnixTime {
  std::int64_t seconds = 0;      // rounded down: negative before 1970
  std::int64_t nanoseconds = 0;  // 0-999,999,999
};

// `date` split into whole seconds and nanoseconds, exactly for every Date (the second of the
// earliest one begins before it, so this never goes back through a duration of whole seconds).
UnixTime unixTime(Date date);

// The instant `seconds` and `nanoseconds` (either may be negative) after 1970-01-01T00:00:00Z,
// computed exactly. Nothing when it lies outside what `Date` holds, with one exception: an instant
// in the millisecond that holds Date's earliest instant, but before that instant, gives the
// earliest instant. The millisecond forms of dates write every instant of that millisecond as its
// start, and this reads that text back.
std::optional<Date> dateFromUnixTime(std::int64_t seconds, std::int64_t nanoseconds = 0);

// The instant whose calendar parts, read in a zone `utcOffsetSeconds` east of UTC, are `fields`.
// Nothing when a part lies outside its range (including a day the month does not have) or the
// instant lies outside what `Date` holds (as `dateFromUnixTime`).
std::optional<Date> dateFromCalendarFields(const CalendarFields& fields,
                                           std::int64_t utcOffsetSeconds = 0);

// "yyyy-MM-dd" + `separator` + "HH:mm:ss", followed by "." and three millisecond digits when
// `withMilliseconds` is set, in UTC. A finer instant is cut to the millisecond (never rounded up),
// so every instant within one millisecond gives the same text.
std::string formatUTCDate(Date date, char separator, bool withMilliseconds);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_DATE_H_
