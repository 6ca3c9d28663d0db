/*
 * Pins down how dates travel between wire text and Date, a nanosecond count in UTC. The tests
 * first use parseDate and formatDate directly, then the JSON layer through decodeDate, encodeDate
 * and whole DriveNode bodies, where a bad date must surface as a DecodingError with the right kind
 * and path. Reading accepts up to nine fraction digits and an offset, while writing cuts to
 * milliseconds, so a round trip is exact only for whole milliseconds. The time zone test changes
 * the process environment and restores it through a scope object.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/models/drive_node.h"
#include "coding_test_support.h"

namespace varnel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// One second before 1 March of a leap year, so a wrong offset or a rounded-up second changes the
// day and month as well.
const Date kLeapDayEnd = sys_days{2024y / February / 29} + 23h + 59min + 59s;

// Offsets are subtracted to reach UTC, with or without a colon: 01:29:59.5 on 1 March at +0130 is
// 23:59:59.5 on 29 February. A fraction is read by place value, so .1 means 100 ms.
TEST(DateCoding, ParsesWireDatesWithAndWithoutFraction) {
  struct Case {
    const char* text;
    Date expected;
  } cases[] = {
      {"2024-02-29T23:59:59.120Z", kLeapDayEnd + 120ms},
      {"2024-02-29T23:59:59Z", kLeapDayEnd},
      {"2024-02-29T23:59:59.000Z", kLeapDayEnd},
      {"2024-02-29T23:59:59.1Z", kLeapDayEnd + 100ms},
      {"2024-02-29T23:59:59.123456789Z", kLeapDayEnd + 123456789ns},
      {"2024-03-01T01:29:59.5+0130", kLeapDayEnd + 500ms},
      {"2024-02-29T18:59:59-05:00", kLeapDayEnd},
      {"1970-01-01T00:00:00Z", Date{}},
      {"1969-12-31T23:59:59.999Z", Date{} - 1ms},
      {"2262-01-01T00:00:00Z", sys_days{2262y / January / 1}},
  };
  for (const Case& c : cases) {
    std::optional<Date> date = APICoding::parseDate(c.text);
    ASSERT_TRUE(date.has_value()) << c.text;
    EXPECT_EQ(*date, c.expected) << c.text;
  }
}

// Date::min() is 43.145224192 s into its minute and is written as .145, which lies 224192 ns
// before the earliest value. Reading that text must give Date::min() rather than fail or wrap
// round. Adding 775808 ns reaches .146 exactly; at the other end the cut loses 775807 ns.
TEST(DateCoding, DatesRoundTripAtBothEndsOfTheRange) {
  struct Case {
    Date date;
    const char* text;
    Date readBack;
  };
  const Case cases[] = {
      {Date::min(), "1677-09-21T00:12:43.145Z", Date::min()},
      {Date::min() + 775'808ns, "1677-09-21T00:12:43.146Z", Date::min() + 775'808ns},
      {Date::max(), "2262-04-11T23:47:16.854Z", Date::max() - 775'807ns},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APICoding::formatDate(c.date), c.text);
    EXPECT_EQ(APICoding::parseDate(c.text), c.readBack) << c.text;
  }
  // With nine digits both ends are reached exactly. One nanosecond past the maximum is refused, as
  // is a time before the millisecond that holds the minimum.
  EXPECT_EQ(APICoding::parseDate("1677-09-21T00:12:43.145224192Z"), Date::min());
  EXPECT_EQ(APICoding::parseDate("2262-04-11T23:47:16.854775807Z"), Date::max());
  EXPECT_EQ(APICoding::parseDate("1677-09-21T00:12:43.144999999Z"), std::nullopt);
  EXPECT_EQ(APICoding::parseDate("2262-04-11T23:47:16.854775808Z"), std::nullopt);
}

// Besides malformed text, this covers impossible calendar days, second 60, a tenth fraction digit,
// and well-formed years that a 64-bit nanosecond count can't hold.
TEST(DateCoding, RefusesEverythingElseWithTheTextInTheError) {
  const char* texts[] = {
      "",
      "2024-02-29",
      "2024-02-29T23:59:59",
      "2024-02-29 23:59:59Z",
      "2024-02-29t23:59:59z",
      " 2024-02-29T23:59:59Z",
      "2024-02-29T23:59:59Z ",
      "2024-02-29T23:59:59.Z",
      "2024-02-29T23:59:59.1234567890Z",
      "2024-02-29T23:59Z",
      "24-02-29T23:59:59Z",
      "+2024-02-29T23:59:59Z",
      "2024-2-29T23:59:59Z",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-02-29T24:00:00Z",
      "2024-02-29T23:60:00Z",
      "2024-02-29T23:59:60Z",
      "2024-02-29T23:59:59+2400",
      "2024-02-29T23:59:59+01",
      "2024-02-29T23:59:59.120ZZ",
      "1600-01-01T00:00:00Z",
      "2300-01-01T00:00:00Z",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(APICoding::parseDate(text).has_value()) << text;
    try {
      // The json constructor stores the text as a string value and doesn't parse it, so even
      // malformed text reaches the date check.
      APICoding::decodeDate(nlohmann::json(text));
      ADD_FAILURE() << "decoded " << text;
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted) << text;
      EXPECT_EQ(error.description(), std::string("Invalid ISO-8601 date: ") + text);
    }
  }
}

// Cutting goes towards the past, also before 1970: one nanosecond before the epoch is written as
// 23:59:59.999 of the day before, not as 00:00:00.000.
TEST(DateCoding, WritesTwentyFourCharactersInUtcWithMilliseconds) {
  struct Case {
    Date date;
    const char* text;
  } cases[] = {
      {kLeapDayEnd + 120ms, "2024-02-29T23:59:59.120Z"},
      {kLeapDayEnd + 120999999ns, "2024-02-29T23:59:59.120Z"},  // cut off, never rounded up
      {kLeapDayEnd + 999999999ns, "2024-02-29T23:59:59.999Z"},
      {kLeapDayEnd, "2024-02-29T23:59:59.000Z"},
      {Date{}, "1970-01-01T00:00:00.000Z"},
      {Date{} - 1ns, "1969-12-31T23:59:59.999Z"},
      {sys_days{1700y / January / 1}, "1700-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APICoding::formatDate(c.date), c.text);
    EXPECT_EQ(APICoding::encodeDate(c.date), nlohmann::ordered_json(c.text));
  }
  EXPECT_EQ(APICoding::wholeSecondsStyle().format(kLeapDayEnd + 120ms), "2024-02-29T23:59:59Z");
}

TEST(DateCoding, EachStyleReadsOnlyItsOwnForm) {
  EXPECT_FALSE(APICoding::fractionalSecondsStyle().parse("2024-02-29T23:59:59Z"));
  EXPECT_TRUE(APICoding::fractionalSecondsStyle().parse("2024-02-29T23:59:59.000Z"));
  EXPECT_FALSE(APICoding::wholeSecondsStyle().parse("2024-02-29T23:59:59.000Z"));
  EXPECT_TRUE(APICoding::wholeSecondsStyle().parse("2024-02-29T23:59:59Z"));
}

TEST(DateCoding, RoundTripsToTheMillisecond) {
  const Date dates[] = {kLeapDayEnd + 120ms, Date{} + 1ms, sys_days{2000y / January / 1} - 1ms,
                        sys_days{1999y / December / 31} + 12h + 34min + 56s + 789ms};
  for (Date date : dates) {
    EXPECT_EQ(APICoding::parseDate(APICoding::formatDate(date)), date)
        << APICoding::formatDate(date);
  }
  Date fine = kLeapDayEnd + 120ms + 456us;
  EXPECT_EQ(APICoding::parseDate(APICoding::formatDate(fine)), floor<milliseconds>(fine));
}

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable stays nullopt, so the destructor can tell it from an empty one.
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Changing TZ alone isn't enough: tzset makes the C library take up the restored zone.
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(DateCoding, IgnoresTheMachinesTimeZone) {
  // None of these offsets is a whole hour. POSIX strings count westward, so the last one means
  // 5:45 east of UTC.
  for (const char* zone : {"Asia/Kathmandu", "America/St_Johns", "<+0545>-5:45"}) {
    ScopedTimeZone scoped(zone);
    EXPECT_EQ(APICoding::formatDate(kLeapDayEnd + 120ms), "2024-02-29T23:59:59.120Z") << zone;
    EXPECT_EQ(APICoding::parseDate("2024-02-29T23:59:59.120Z"), kLeapDayEnd + 120ms) << zone;
    EXPECT_EQ(APICoding::parseDate("2024-02-29T23:59:59Z"), kLeapDayEnd) << zone;
  }
}

TEST(DateCoding, MembersThatAreNoDateStringFailWithTheirPath) {
  const std::string body =
      R"({"id":"n1","type":"file","createdAt":"2024-02-29T23:59:59Z","updatedAt":%s})";
  struct Case {
    const char* updatedAt;
    DecodingError::Kind kind;
  } cases[] = {
      {"1709251199", DecodingError::Kind::typeMismatch},
      {"null", DecodingError::Kind::valueNotFound},
      {"\"yesterday\"", DecodingError::Kind::dataCorrupted},
  };
  for (const Case& c : cases) {
    std::string text = body;
    // The %s is only a marker replaced by raw JSON, which is why the string case brings its own
    // quotation marks.
    text.replace(text.find("%s"), 2, c.updatedAt);
    DecodingError error = testing::decodingFailure(testing::roundTrip<DriveNode>, text);
    EXPECT_EQ(error.kind(), c.kind) << c.updatedAt;
    EXPECT_EQ(error.pathText(), "updatedAt");
  }
  // trashedAt may be absent, but a malformed value must still fail instead of being read as no
  // date.
  DecodingError trashed =
      testing::decodingFailure(testing::roundTrip<DriveNode>,
                               R"({"id":"n1","type":"file","createdAt":"2024-02-29T23:59:59Z",)"
                               R"("updatedAt":"2024-02-29T23:59:59Z","trashedAt":"2024-02-29"})");
  EXPECT_EQ(trashed.kind(), DecodingError::Kind::dataCorrupted);
  EXPECT_EQ(trashed.description(), "Invalid ISO-8601 date: 2024-02-29");
  EXPECT_EQ(trashed.pathText(), "trashedAt");
}

}  // namespace
}  // namespace varnel
