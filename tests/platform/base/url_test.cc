/*
 * Checks a URL type that parses absolute and relative references, gives out their parts and builds
 * changed copies. Parsing, appending a path and setting a fragment each answer an optional, empty
 * when the text would be malformed. The tables compare whole texts as well as parts, so a change
 * to one part must leave the others as they were.
 */
#include "Varnel/platform/base/url.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Url, ParsesUriReferencesAndRefusesMalformedText) {
  struct Case {
    const char* text;
    bool valid;
    const char* scheme;
    // The host comes without user info and port but keeps the brackets of an IPv6 address. It is
    // empty when the text has no "//" part.
    const char* host;
  } cases[] = {
      {"https://example.com/a?b=c#d", true, "https", "example.com"},
      {"http://127.0.0.1:8080/api/v1/", true, "http", "127.0.0.1"},
      {"http://user:pw@[::1]:9/x", true, "http", "[::1]"},
      {"quillbox:/callback?code=1", true, "quillbox", ""},
      {"mailto:someone@example.com", true, "mailto", ""},
      {"/relative/path", true, "", ""},
      {"file%20name", true, "", ""},
      {"", false, "", ""},
      {"http://bad host/", false, "", ""},
      {"http://example.com/%zz", false, "", ""},
      {"http://example.com/%4", false, "", ""},
      {"a#b#c", false, "", ""},
      {"1http://x", false, "", ""},
      {":nothing", false, "", ""},
      {"http://host:80a/", false, "", ""},
      {"http://[::1/", false, "", ""},
      {"http://example.com/\xc3\xa9", false, "", ""},
      {"http://example.com/<tag>", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<Url> url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.valid) << c.text;
    if (!url) continue;
    // The text comes back exactly as given, with nothing normalized, such as the "%20" in
    // "file%20name".
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
  }
}

TEST(Url, SplitsOffThePathAndTheQuery) {
  struct Case {
    const char* text;
    const char* path;
    // A missing query is nullopt, while a bare "?" gives an empty one. The first "?" starts the
    // query, so "q?r" keeps its second one, and a "?" after "#" belongs to the fragment.
    std::optional<std::string_view> query;
  } cases[] = {
      {"quillbox://auth/callback?code=a%20b&state=s#frag", "/callback", "code=a%20b&state=s"},
      {"quillbox://auth/callback", "/callback", std::nullopt},
      {"quillbox://auth/callback?", "/callback", ""},
      {"quillbox://auth?code=1", "", "code=1"},
      {"quillbox:/callback?x", "/callback", "x"},
      {"http://h:1/a/b/#x?y", "/a/b/", std::nullopt},
      {"relative/path?q?r", "relative/path", "q?r"},
      {"mailto:someone@example.com", "someone@example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Url> url = Url::parse(c.text);
    ASSERT_TRUE(url.has_value()) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->query(), c.query) << c.text;
  }
}

// The new path goes below the existing one, so "/app" with "s/abc" gives "/app/s/abc"; resolving
// it as a relative reference would replace "app". It goes in before any query and fragment.
TEST(Url, AppendsAPathWithOneSlashBetweenAndKeepsWhatFollowsThePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* expected;
  } cases[] = {
      {"https://web.example/", "drive", "https://web.example/drive"},
      {"https://web.example", "drive", "https://web.example/drive"},
      {"https://web.example/app", "s/abc", "https://web.example/app/s/abc"},
      {"https://web.example/app/", "drive/folders/", "https://web.example/app/drive/folders/"},
      {"https://web.example/app?lang=en#top", "plan", "https://web.example/app/plan?lang=en#top"},
      {"http://127.0.0.1:8081/", "settings", "http://127.0.0.1:8081/settings"},
  };
  for (const Case& c : cases) {
    // The parsed base is used unchecked, so each base in the table must be a valid URL.
    std::optional<Url> url = Url::parse(c.base)->appendingPath(c.path);
    ASSERT_TRUE(url.has_value()) << c.base;
    EXPECT_EQ(url->absoluteString(), c.expected);
  }
  // A space is not allowed in a URL and is refused here, not percent-encoded.
  EXPECT_FALSE(Url::parse("https://web.example/")->appendingPath("a b").has_value());
}

TEST(Url, SetsOrReplacesTheFragment) {
  EXPECT_EQ(Url::parse("https://w.example/s/1")->withFragment("abc")->absoluteString(),
            "https://w.example/s/1#abc");
  // Only the part from "#" on is replaced; the empty query keeps its "?".
  EXPECT_EQ(Url::parse("https://w.example/s/1?q#old")->withFragment("new")->absoluteString(),
            "https://w.example/s/1?q#new");
  // An empty fragment still leaves its "#", so it differs from having no fragment.
  EXPECT_EQ(Url::parse("https://w.example/")->withFragment("")->absoluteString(),
            "https://w.example/#");
  // A fragment cannot hold a second "#", as with "a#b#c" in parsing.
  EXPECT_FALSE(Url::parse("https://w.example/")->withFragment("a#b").has_value());
}

}  // namespace
}  // namespace varnel
