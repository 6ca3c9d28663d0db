/*
 * Checks the conversions between Date, a count of nanoseconds around 1970, and calendar fields,
 * Unix time and UTC text. Conversions into Date answer an optional that is empty when a part or
 * the resulting instant is out of range, while addition saturates instead. Most cases sit at the
 * ends of the range or just before 1970, where overflow and rounding toward zero would show.
 */
#include "Varnel/platform/base/date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace varnel {
namespace {

using namespace std::chrono;

TEST(Date, CalendarFieldsRoundTripAcrossEraBoundaries) {
  // The year 1700 is no leap year in the Gregorian calendar, so its March 1 directly follows
  // February 28.
  for (Date date : {Date(nanoseconds(0)), Date(nanoseconds(-1)),
                    Date(sys_days(year(2024) / 2 / 29) + 23h + 59min + 59s + 999'999'999ns),
                    Date(sys_days(year(1700) / 3 / 1)), Date(sys_days(year(2262) / 1 / 1))}) {
    EXPECT_EQ(dateFromCalendarFields(calendarFields(date)), date);
  }
  // One nanosecond before 1970 must round down to the previous second. Rounding toward zero would
  // give second 0 and a negative nanosecond.
  CalendarFields before_epoch = calendarFields(Date(nanoseconds(-1)));
  EXPECT_EQ(before_epoch.year, 1969);
  EXPECT_EQ(before_epoch.second, 59);
  EXPECT_EQ(before_epoch.nanosecond, 999'999'999);
}

TEST(Date, RefusesPartsOutOfRangeAndInstantsDateCannotHold) {
  CalendarFields valid{2023, 2, 28, 12, 0, 0, 0};
  EXPECT_TRUE(dateFromCalendarFields(valid).has_value());
  // Changes one field of a valid date, so that each refusal below has a single cause.
  auto with = [&](auto change) {
    CalendarFields fields = valid;
    change(fields);
    return dateFromCalendarFields(fields);
  };
  EXPECT_FALSE(with([](CalendarFields& f) { f.day = 29; }));
  EXPECT_FALSE(with([](CalendarFields& f) { f.month = 13; }));
  EXPECT_FALSE(with([](CalendarFields& f) { f.month = 0; }));
  EXPECT_FALSE(with([](CalendarFields& f) { f.hour = 24; }));
  EXPECT_FALSE(with([](CalendarFields& f) { f.second = 60; }));
  EXPECT_FALSE(with([](CalendarFields& f) { f.nanosecond = 1'000'000'000; }));
  // February 28 exists in both years, but in 2263 it lies after the last instant Date holds and in
  // 1677 before the first, in September.
  EXPECT_FALSE(with([](CalendarFields& f) { f.year = 2263; }));
  EXPECT_FALSE(with([](CalendarFields& f) { f.year = 1677; }));
}

// The first and last instants Date holds.
const Date kEarliest = Date::min();  // 1677-09-21T00:12:43.145224192Z
const Date kLatest = Date::max();    // 2262-04-11T23:47:16.854775807Z

TEST(Date, HoldsBothEndsOfItsRangeExactly) {
  struct Case {
    CalendarFields fields;
    std::optional<Date> date;
  };
  // The offsets are the distance to the limit: 146'000'000 - 145'224'192 = 775'808 ns. Nanosecond
  // 145'000'000 lies before the range and is still taken as kEarliest; one nanosecond less gives
  // no date.
  const Case cases[] = {
      {{1677, 9, 21, 0, 12, 43, 145'224'192}, kEarliest},
      {{1677, 9, 21, 0, 12, 43, 146'000'000}, kEarliest + 775'808ns},
      {{1677, 9, 21, 0, 12, 44, 0}, kEarliest + 854'775'808ns},
      // The start of the earliest millisecond, as the millisecond forms write kEarliest.
      {{1677, 9, 21, 0, 12, 43, 145'000'000}, kEarliest},
      {{1677, 9, 21, 0, 12, 43, 144'999'999}, std::nullopt},
      {{1677, 9, 21, 0, 12, 42, 999'999'999}, std::nullopt},
      {{2262, 4, 11, 23, 47, 16, 854'775'807}, kLatest},
      {{2262, 4, 11, 23, 47, 16, 854'000'000}, kLatest - 775'807ns},
      {{2262, 4, 11, 23, 47, 16, 854'775'808}, std::nullopt},
      {{2262, 4, 11, 23, 47, 17, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dateFromCalendarFields(c.fields), c.date)
        << c.fields.year << " " << c.fields.second << "." << c.fields.nanosecond;
  }
  // Cutting to the millisecond gives a text slightly earlier than kEarliest, which is why the
  // table above accepts that millisecond's start.
  EXPECT_EQ(formatUTCDate(kEarliest, 'T', true), "1677-09-21T00:12:43.145");
  EXPECT_EQ(formatUTCDate(kLatest, 'T', true), "2262-04-11T23:47:16.854");
  // Seconds and nanoseconds of any sign add up exactly.
  EXPECT_EQ(dateFromUnixTime(-1, 250'000'000), Date(-750ms));
  EXPECT_EQ(dateFromUnixTime(1, -1'250'000'000), Date(-250ms));
  // These seconds alone lie below the range, and only the added nanoseconds bring the sum back to
  // exactly kEarliest. Turning the seconds into nanoseconds first would overflow.
  EXPECT_EQ(dateFromUnixTime(-9'223'372'037, 145'224'192), kEarliest);
  EXPECT_EQ(dateFromUnixTime(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  // One nanosecond past kLatest, whose fraction is 854'775'807.
  EXPECT_EQ(dateFromUnixTime(9'223'372'036, 854'775'808), std::nullopt);
}

TEST(Date, AddsDurationsSaturatingAtBothEndsOfTheRange) {
  const nanoseconds kLongest = nanoseconds::max();
  const nanoseconds kMostNegative = nanoseconds::min();
  EXPECT_EQ(addSaturating(Date(1s), 2s), Date(3s));
  EXPECT_EQ(addSaturating(Date(1s), -2s), Date(-1s));
  // The first sum lands exactly on the limit and the second goes one past it; both must give
  // kLatest.
  EXPECT_EQ(addSaturating(kLatest - 1ns, 1ns), kLatest);
  EXPECT_EQ(addSaturating(kLatest - 1ns, 2ns), kLatest);
  EXPECT_EQ(addSaturating(Date(1s), kLongest), kLatest);
  EXPECT_EQ(addSaturating(kEarliest + 1ns, -1ns), kEarliest);
  EXPECT_EQ(addSaturating(kEarliest, -1ns), kEarliest);
  EXPECT_EQ(addSaturating(Date(-1s), kMostNegative), kEarliest);
  // Any time point with nanosecond ticks, not only dates.
  using Steady = time_point<steady_clock, nanoseconds>;
  EXPECT_EQ(addSaturating(Steady::max(), 1ns), Steady::max());
}

TEST(Date, OffsetShiftsTheInstantWestOrEast) {
  CalendarFields noon{2024, 1, 1, 12, 0, 0, 0};
  // The offset counts seconds east of UTC and is subtracted: noon at +3600 is 11:00 UTC, and noon
  // at -5400 is 13:30 UTC.
  EXPECT_EQ(*dateFromCalendarFields(noon, 3600), *dateFromCalendarFields(noon) - 1h);
  EXPECT_EQ(*dateFromCalendarFields(noon, -5400), *dateFromCalendarFields(noon) + 90min);
}

TEST(Date, FormatsFixedWidthUtcTextCutToTheMillisecond) {
  // The last nanosecond of its millisecond, so rounding to nearest would print .124 instead of
  // .123.
  Date date = sys_days(year(2024) / 3 / 9) + 17h + 5min + 2s + 123'999'999ns;
  EXPECT_EQ(formatUTCDate(date, ' ', true), "2024-03-09 17:05:02.123");
  EXPECT_EQ(formatUTCDate(date, 'T', false), "2024-03-09T17:05:02");
  EXPECT_EQ(formatUTCDate(Date(nanoseconds(-1)), 'T', true), "1969-12-31T23:59:59.999");
}

}  // namespace
}  // namespace varnel
