/*
 * Checks the conversions between C++ values and what a column or a JSON text holds for them,
 * without opening a database. Most tests run a list of cases through store, load or the JSON
 * functions, and use kindOf to tell refused input from accepted input. Dates carry most of the
 * edge cases, because Date counts nanoseconds while the stored forms keep milliseconds. Writing
 * cuts toward the past, whereas reading a REAL number of seconds rounds to the nearest
 * millisecond.
 */
#include "Varnel/platform/sqlite/stored_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Varnel/platform/sqlite/stored_json.h"
#include "tests/support/thrown_database_error.h"

namespace varnel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The defaults let a case give just the day. The fraction is in nanoseconds, finer than what is
// stored, so that cases can test the cut.
Date at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
        nanoseconds fraction = nanoseconds(0)) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + fraction;
}

// Compares errors by kind alone, so the tests do not depend on the wording of messages.
DatabaseError::Kind kindOf(const std::function<void()>& action) {
  return testing::thrownDatabaseError(action).kind();
}

// The last nanosecond of 29 February has to stay on that day; rounding would move it to March. One
// nanosecond before 1970 becomes .999 of the previous second, where division toward zero would
// give 1970 itself.
TEST(DateForm, WritesFixedWidthUtcTextCutToTheMillisecond) {
  struct Case {
    Date date;
    const char* text;
  };
  const Case cases[] = {
      {Date(), "1970-01-01 00:00:00.000"},
      {at(2024, 3, 9, 17, 5, 2, milliseconds(123)), "2024-03-09 17:05:02.123"},
      {at(2024, 3, 9, 17, 5, 2, nanoseconds(123'999'999)), "2024-03-09 17:05:02.123"},
      {at(2024, 2, 29, 23, 59, 59, nanoseconds(999'999'999)), "2024-02-29 23:59:59.999"},
      // Before 1970 the cut still goes down in time, not toward 1970.
      {Date(nanoseconds(-1)), "1969-12-31 23:59:59.999"},
      {at(1900, 1, 1), "1900-01-01 00:00:00.000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateForm::format(c.date), c.text);
    EXPECT_EQ(DateForm{}.store(c.date), DatabaseValue(c.text));
  }
}

// Digits after the point are a fraction, so ".5" means 500 milliseconds, not 5. Nine of them are
// kept and the rest dropped: .123456789999 loads as 123456789 nanoseconds, finer than what store
// writes. Integers count whole seconds, so -86400 is one day before 1970.
TEST(DateForm, ReadsTheWrittenFormTheShorterFormsAndSecondsSince1970) {
  struct Case {
    DatabaseValue stored;
    Date date;
  };
  const Case cases[] = {
      {"2024-03-09 17:05:02.123", at(2024, 3, 9, 17, 5, 2, milliseconds(123))},
      {"2024-03-09", at(2024, 3, 9)},
      {"2024-03-09 17:05", at(2024, 3, 9, 17, 5)},
      {"2024-03-09 17:05:02", at(2024, 3, 9, 17, 5, 2)},
      {"2024-03-09T17:05:02.5", at(2024, 3, 9, 17, 5, 2, milliseconds(500))},
      {"2024-03-09 17:05:02.123456789999", at(2024, 3, 9, 17, 5, 2, nanoseconds(123456789))},
      {"1969-12-31 23:59:59.999", Date(milliseconds(-1))},
      {std::int64_t{1710003902}, at(2024, 3, 9, 17, 5, 2)},
      {std::int64_t{-86400}, at(1969, 12, 31)},
      {1.25, Date(milliseconds(1250))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateForm{}.load(c.stored), c.date) << c.stored.describe();
  }
}

// Every date reads back as the start of its millisecond, at both ends of Date's range too; the
// earliest Date lies inside its millisecond and reads back as itself.
TEST(DateForm, DatesRoundTripAtBothEndsOfTheRange) {
  struct Case {
    Date date;
    const char* text;
    Date readBack;
  };
  // Date::min() lies 9223372036.854775808 seconds before 1970. Its millisecond begins before the
  // range does, so reading "43.145" has to stop at Date::min(). Adding 775'808 nanoseconds reaches
  // the first whole millisecond, and one nanosecond more is cut back to it. Date::max() lies
  // 775'807 nanoseconds past its last whole millisecond.
  const Case cases[] = {
      {Date::min(), "1677-09-21 00:12:43.145", Date::min()},
      {Date::min() + 775'808ns, "1677-09-21 00:12:43.146", Date::min() + 775'808ns},
      {Date::min() + 775'809ns, "1677-09-21 00:12:43.146", Date::min() + 775'808ns},
      {Date::max(), "2262-04-11 23:47:16.854", Date::max() - 775'807ns},
      {Date(-1ns), "1969-12-31 23:59:59.999", Date(-1ms)},
  };
  for (const Case& c : cases) {
    DatabaseValue stored = DateForm{}.store(c.date);
    EXPECT_EQ(stored, DatabaseValue(c.text));
    EXPECT_EQ(DateForm{}.load(stored), c.readBack) << c.text;
    // The JSON form is a number of milliseconds, not text, but has to give the same result at both
    // limits.
    EXPECT_EQ(dateFromStoredJson(storedJsonDate(c.date)), c.readBack) << c.text;
  }
}

// Seconds stored as REAL by another writer read as the nearest millisecond, so that writing the
// row back stores the same instant.
TEST(DateForm, ReadsRealSecondsToTheNearestMillisecond) {
  struct Case {
    double seconds;
    const char* text;
  };
  // A cut would turn the second case into .122, as the double lies just below .123. Rounding can
  // also carry: .9999 moves on to the next second, and -1e-9 becomes 1970 itself, although a Date
  // of -1 nanosecond is written as 1969.
  const Case cases[] = {
      {1700000000.25, "2023-11-14 22:13:20.250"},
      {1700000000.123, "2023-11-14 22:13:20.123"},  // 1700000000.12299990654 as a double
      {1700000000.9999, "2023-11-14 22:13:21.000"},
      {-0.25, "1969-12-31 23:59:59.750"},
      {-1e-9, "1970-01-01 00:00:00.000"},
      {-9223372036.0, "1677-09-21 00:12:44.000"},
      {9223372036.0, "2262-04-11 23:47:16.000"},
  };
  for (const Case& c : cases) {
    // Storing cuts, so the expected text appears only if load has already rounded to a whole
    // millisecond.
    EXPECT_EQ(DateForm{}.store(DateForm{}.load(DatabaseValue(c.seconds))), DatabaseValue(c.text))
        << c.text;
  }
  // The first two lie just outside the range, which ends about 9223372036.85 seconds on either
  // side of 1970. They have to be refused before the conversion to nanoseconds overflows.
  for (double outside : {-9223372038.0, 9223372037.0, 1e300}) {
    EXPECT_EQ(kindOf([&] { DateForm{}.load(DatabaseValue(outside)); }),
              DatabaseError::Kind::decoding)
        << outside;
  }
}

TEST(DateForm, RefusesTextsAndValuesThatAreNoDate) {
  // The texts fail for different reasons: missing zero padding, days the calendar lacks (2023 is
  // no leap year), an hour of 24 or a minute of 60, a point without digits, a zone letter, a wrong
  // separator. The largest integer is a number of seconds that overflows when turned into
  // nanoseconds.
  const DatabaseValue values[] = {
      "",
      "yesterday",
      "2024-3-9",
      "2024-02-30",
      "2023-02-29",
      "2024-13-01",
      "2024-03-09 24:00",
      "2024-03-09 17:60",
      "2024-03-09 17:05:60",
      "2024-03-09 17:05:02.",
      "2024-03-09 17:05:02Z",
      "2024-03-09  17:05",
      "2024-03-09x17:05",
      "9999-12-31 00:00:00.000",  // beyond the range of Date
      DatabaseValue(),
      Bytes{1, 2},
      std::numeric_limits<double>::quiet_NaN(),
      1e300,
      std::numeric_limits<std::int64_t>::max(),
  };
  for (const DatabaseValue& value : values) {
    EXPECT_EQ(kindOf([&] { DateForm{}.load(value); }), DatabaseError::Kind::decoding)
        << value.describe();
  }
}

TEST(DateForm, TextOrderIsTimeOrder) {
  // Has to stay in ascending order, since only neighbours are compared. Hours 9 and 10 depend on
  // zero padding: "9" would sort after "10". This order is what lets SQL sort and compare the
  // stored texts directly.
  const Date dates[] = {
      at(1901, 5, 1),          Date(milliseconds(-1)), Date(),
      at(2024, 3, 9, 9),       at(2024, 3, 9, 10),     at(2024, 3, 9, 10, 0, 0, milliseconds(1)),
      at(2024, 12, 31, 23, 59)};
  for (std::size_t i = 0; i + 1 < std::size(dates); ++i) {
    EXPECT_LT(DateForm::format(dates[i]), DateForm::format(dates[i + 1]));
  }
}

TEST(BooleanForm, StoresZeroOrOneAndReadsAnyNonZeroNumberAsTrue) {
  EXPECT_EQ(BooleanForm{}.store(true), DatabaseValue(1));
  EXPECT_EQ(BooleanForm{}.store(false), DatabaseValue(0));
  struct Case {
    DatabaseValue stored;
    bool value;
  };
  // 0.5 has to be compared with zero as it is; converted to an integer first, it would read as
  // false.
  const Case cases[] = {{0, false}, {1, true}, {2, true}, {-1, true}, {0.0, false}, {0.5, true}};
  for (const Case& c : cases) EXPECT_EQ(BooleanForm{}.load(c.stored), c.value);
  // Text is not parsed, even when it looks like a number, and NULL does not count as false.
  for (const DatabaseValue& value : {DatabaseValue(), DatabaseValue("1"), DatabaseValue("true")}) {
    EXPECT_EQ(kindOf([&] { BooleanForm{}.load(value); }), DatabaseError::Kind::decoding);
  }
}

enum class Colour { red, green };

// Any value other than red gives "green", so a third colour would need its own text here.
std::string_view colourText(Colour colour) { return colour == Colour::red ? "red" : "green"; }

std::optional<Colour> parseColour(std::string_view text) {
  if (text == "red") return Colour::red;
  if (text == "green") return Colour::green;
  return std::nullopt;
}

TEST(EnumForm, StoresTheCaseTextAndRefusesTextsThatNameNoCase) {
  EnumForm form(&colourText, &parseColour);
  EXPECT_EQ(form.store(Colour::green), DatabaseValue("green"));
  EXPECT_EQ(form.load("red"), Colour::red);
  // Matching is exact in letter case and spaces. The integer 0 is the value of Colour::red in C++,
  // yet it is refused because only texts name a case.
  for (const DatabaseValue& value : {DatabaseValue("Red"), DatabaseValue("red "), DatabaseValue(""),
                                     DatabaseValue(0), DatabaseValue()}) {
    EXPECT_EQ(kindOf([&] { form.load(value); }), DatabaseError::Kind::decoding) << value.describe();
  }
}

TEST(IntegerAndTextForms, ReadOnlyTheirOwnType) {
  EXPECT_EQ(IntegerForm{}.load(std::int64_t{-5}), -5);
  EXPECT_EQ(TextForm{}.load("a"), "a");
  // A fraction is refused, not cut to 1. Likewise the byte 0x61 below is the letter "a" in ASCII,
  // but a blob is not taken as text.
  EXPECT_EQ(kindOf([] { IntegerForm{}.load(1.5); }), DatabaseError::Kind::decoding);
  EXPECT_EQ(kindOf([] { IntegerForm{}.load(DatabaseValue()); }), DatabaseError::Kind::decoding);
  EXPECT_EQ(kindOf([] { TextForm{}.load(Bytes{0x61}); }), DatabaseError::Kind::decoding);
  // The wrapper is what gives NULL a meaning, in both directions; IntegerForm alone refused it
  // above.
  EXPECT_EQ(OptionalForm<TextForm>{}.load(DatabaseValue()), std::nullopt);
  EXPECT_EQ(OptionalForm<TextForm>{}.store(std::nullopt), DatabaseValue());
}

TEST(StoredJson, IsCompactWithMembersSortedByNameAtEveryDepth) {
  nlohmann::json value = {{"zeta", 1},
                          {"alpha", {{"y", true}, {"b", nullptr}}},
                          {"mid", nlohmann::json::array({3, "x", nlohmann::json::object()})},
                          {"text", "é \"q\""}};
  // Sorting applies to the names in each object, while the array keeps its order. Only the quotes
  // are escaped: "é" is written as it is.
  EXPECT_EQ(encodeStoredJson(value),
            R"({"alpha":{"b":null,"y":true},"mid":[3,"x",{}],"text":"é \"q\"","zeta":1})");
  EXPECT_EQ(encodeStoredJson(nlohmann::json::array()), "[]");
}

TEST(StoredJson, WritesByteStringsAsStandardBase64) {
  // These three bytes encode to both "+" and "/", the two characters in which the standard
  // alphabet differs from the URL one. The single byte 01 adds the padded case.
  nlohmann::json value = {{"key", nlohmann::json::binary({0xfb, 0xff, 0x00})},
                          {"more", storedJsonBytes(Bytes{0x01})}};
  EXPECT_EQ(encodeStoredJson(value), R"({"key":"+/8A","more":"AQ=="})");
}

TEST(StoredJson, RefusesNonFiniteNumbersAndInvalidText) {
  for (double number :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // The number sits inside a list, so a check of the top-level value alone would miss it.
    nlohmann::json value = {{"list", {1, number}}};
    EXPECT_EQ(kindOf([&] { encodeStoredJson(value); }), DatabaseError::Kind::encoding);
  }
  // Neither byte can occur in valid UTF-8.
  nlohmann::json badText = std::string("\xff\xfe");
  EXPECT_EQ(kindOf([&] { encodeStoredJson(badText); }), DatabaseError::Kind::encoding);
  // These include text after a complete value, a comma with nothing following and a cut-off word,
  // so a parser that stops early or forgives would fail here.
  for (const char* text : {"", "{", "{} x", "[1,]", "nul"}) {
    EXPECT_EQ(kindOf([&] { decodeStoredJson(text); }), DatabaseError::Kind::decoding) << text;
  }
}

TEST(StoredJson, ReadsOnlyStrictStandardBase64) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  // "AR==" differs from "AQ==" only in bits that a decoder drops, so a lenient one would give 01
  // for both. "AQ\n=" has the right length of four and has to fail on the line break itself.
  const Case cases[] = {
      {"", Bytes{}},
      {"AQ==", Bytes{0x01}},
      {"AQI=", Bytes{0x01, 0x02}},
      {"+/8A", Bytes{0xfb, 0xff, 0x00}},
      {"AQ=", std::nullopt},       // length not a multiple of 4
      {"AR==", std::nullopt},      // bits below the last byte are not zero
      {"-_8A", std::nullopt},      // the URL alphabet
      {"AQ==AQ==", std::nullopt},  // padding inside
      {"AQ\n=", std::nullopt},
  };
  for (const Case& c : cases) {
    // A case without bytes stands for text that must be refused.
    if (c.bytes) {
      EXPECT_EQ(bytesFromStoredJson(c.text), *c.bytes) << c.text;
    } else {
      EXPECT_EQ(kindOf([&] { bytesFromStoredJson(c.text); }), DatabaseError::Kind::decoding)
          << c.text;
    }
  }
  EXPECT_EQ(kindOf([] { bytesFromStoredJson(3); }), DatabaseError::Kind::decoding);
}

TEST(StoredJson, DatesAreMillisecondsSince1970) {
  Date date = at(2024, 3, 9, 17, 5, 2, nanoseconds(123'456'789));
  // 1710003902 seconds times 1000 plus 123; the remaining 456'789 nanoseconds are cut.
  EXPECT_EQ(storedJsonDate(date), 1710003902123);
  EXPECT_EQ(dateFromStoredJson(1710003902123), at(2024, 3, 9, 17, 5, 2, milliseconds(123)));
  // The cut goes down in time as in the text form, so one nanosecond before 1970 gives -1, not 0.
  EXPECT_EQ(storedJsonDate(Date(nanoseconds(-1))), -1);
  // Digits in a string and fractions are refused, as are counts beyond Date's range. The largest
  // unsigned value would become -1 if simply cast to a signed integer, and so pass for a date just
  // before 1970.
  for (const nlohmann::json& json : {nlohmann::json("1710003902123"), nlohmann::json(1.5),
                                     nlohmann::json(std::numeric_limits<std::int64_t>::max()),
                                     nlohmann::json(std::numeric_limits<std::uint64_t>::max())}) {
    EXPECT_EQ(kindOf([&] { dateFromStoredJson(json); }), DatabaseError::Kind::decoding) << json;
  }
}

}  // namespace
}  // namespace varnel
