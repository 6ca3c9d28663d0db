/*
 * Checks that Request::post writes its body as JSON or throws, and that escapePathSegment keeps an
 * identifier from adding or leaving path segments.
 */
#include "Varnel/api/request.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace varnel {
namespace {

TEST(RequestTest, PostWritesTheBodyWithTheAPICoding) {
  Request request =
      Request::post("auth/refresh", std::map<std::string, std::string>{{"refreshToken", "r"}});
  EXPECT_EQ(request,
            (Request{"POST", "auth/refresh", {}, toBytes(R"({"refreshToken":"r"})"), {}, {}}));
}

TEST(RequestTest, PostOfABodyThatCannotBeWrittenFailsInsteadOfDroppingTheBody) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so this value has no JSON form.
  std::map<std::string, std::string> body{{"name", "bad \xFF utf-8"}};
  EXPECT_THROW(Request::post("nodes/x/restore", body), std::invalid_argument);
}

TEST(EscapePathSegmentTest, KeepsEveryIdentifierInsideOneSegment) {
  struct Case {
    std::string identifier;
    std::string segment;
  };
  // Dots are escaped only when the whole identifier is "." or "..", which a URL would resolve as
  // path steps. The percent sign is escaped too, so "a b%20" becomes "a%20b%2520" and decodes to
  // the same text.
  const Case cases[] = {
      {"65a1b2c3d4e5f60718293a4b", "65a1b2c3d4e5f60718293a4b"},
      {"a/../keys/x", "a%2F..%2Fkeys%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...x", "...x"},
      {"a?b#c", "a%3Fb%23c"},
      {"a b%20", "a%20b%2520"},
      {"é", "%C3%A9"},
      {"-._~", "-._~"},
      {"", ""},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(escapePathSegment(test.identifier), test.segment) << test.identifier;
  }
}

}  // namespace
}  // namespace varnel
