/*
 * Checks header storage, header line parsing, HTTP dates and the rule for permitted URLs on
 * literal inputs, with no server or connection involved. Most tests walk a table that pairs an
 * input with its expected result, where an empty optional or false stands for refusal. The tests
 * share no state, so a new case is just a new row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Varnel/models/api_coding.h"
#include "Varnel/platform/http/http_date.h"
#include "Varnel/platform/http/http_headers.h"
#include "Varnel/platform/http/http_transport.h"

namespace varnel {
namespace {

TEST(HTTPHeadersTest, LooksUpWithoutCaseAndSetReplacesEveryFieldOfTheName) {
  HTTPHeaders headers;
  headers.add("Accept", "a");
  headers.add("X-Other", "o");
  headers.add("accept", "b");
  EXPECT_EQ(headers.values("ACCEPT"), (std::vector<std::string_view>{"a", "b"}));
  headers.set("ACCEPT", "c");
  // The new value takes the place of the first "Accept" field with the spelling given to `set`,
  // and the later "accept" field is gone.
  EXPECT_EQ(headers.fields(), (std::vector<HTTPHeaders::Field>{{"ACCEPT", "c"}, {"X-Other", "o"}}));
  headers.remove("x-other");
  EXPECT_FALSE(headers.contains("X-Other"));
}

TEST(HTTPHeadersTest, ParsesHeaderLinesStrictly) {
  struct Case {
    std::string line;
    std::optional<HTTPHeaders::Field> field;
  };
  // The row with a NUL byte passes its length, 6, because a string built from the bare literal
  // would stop at "X: a", which is a valid line.
  const Case cases[] = {
      {"Retry-After: 120\r\n", HTTPHeaders::Field{"Retry-After", "120"}},
      {"X-Empty:\r\n", HTTPHeaders::Field{"X-Empty", ""}},
      {"Name: \t padded value \t\r\n", HTTPHeaders::Field{"Name", "padded value"}},
      {"HTTP/1.1 200 OK\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {": no name\r\n", std::nullopt},
      {"Bad Name: value\r\n", std::nullopt},
      {" folded continuation\r\n", std::nullopt},
      {std::string("X: a\0b", 6), std::nullopt},
      {"X: a\rb", std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(parseHeaderLine(test.line), test.field) << test.line;
  }
}

TEST(HTTPDateTest, AcceptsOnlyTheIMFFixdateForm) {
  std::optional<Date> date = parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(date);
  // Formatting through separate code checks the parsed instant itself, which a round trip through
  // the HTTP functions alone would not.
  EXPECT_EQ(APICoding::formatDate(*date), "1994-11-06T08:49:37.000Z");
  EXPECT_EQ(formatHTTPDate(*date), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {
           "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
           "Sun Nov  6 08:49:37 1994",        // asctime
           "Mon, 06 Nov 1994 08:49:37 GMT",   // wrong weekday
           "Sun, 06 Nov 1994 08:49:37 UTC",   // another zone name
           "sun, 06 nov 1994 08:49:37 GMT",   // letter case
           "Sun, 6 Nov 1994 08:49:37 GMT",    // one-digit day
           "Sun, 31 Nov 1994 08:49:37 GMT",   // no such day
           "Sun, 06 Nov 1994 24:00:00 GMT",   // hour 24
           "Sun, 06 Nov 1994 08:49:60 GMT",   // leap second
           "Sun, 06 Nov 1994 08:49:37 GMT ",  // trailing blank
           "Sun,  06 Nov 1994 08:49:37 GMT",
           "",
       }) {
    EXPECT_FALSE(parseHTTPDate(text)) << text;
  }
}

TEST(URLPolicyTest, PermitsHttpsAndPlainHttpToLoopbackOnly) {
  struct Case {
    const char* url;
    bool permitted;
  };
  const Case cases[] = {
      {"https://drive.example.com/api", true},
      {"HTTPS://drive.example.com/", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.1.2.3/", true},
      {"http://localhost:9/", true},
      {"http://[::1]:80/", true},
      {"http://example.com/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"https:///no-host", false},
  };
  for (const Case& test : cases) {
    // Every row must be text that `Url::parse` accepts, even the one without a host, so that a
    // refusal comes from the policy and not from the parser.
    EXPECT_EQ(isPermittedURL(*Url::parse(test.url)), test.permitted) << test.url;
  }
}

}  // namespace
}  // namespace varnel
