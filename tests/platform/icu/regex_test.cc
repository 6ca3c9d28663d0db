#include "Varnel/platform/icu/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varnel::unicode {
namespace {

std::string replaceEach(const Regex& regex, std::string_view text, std::string_view with) {
  return regex.replaceAll(text, [&](const RegexMatch&, std::string& out) { out += with; });
}

TEST(Regex, ReportsByteOffsetsAndGroupsOfUtf8Text) {
  // é takes two bytes and one UTF-16 unit, 😀 four bytes and two units.
  const std::string text =
      "\xC3\xA9\xF0\x9F\x98\x80"
      "bbc \xF0\x9F\x98\x80"
      "bc";
  Regex regex("(b+)(x)?(c)");
  std::optional<RegexMatch> first = regex.firstMatch(text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->begin, 6u);
  EXPECT_EQ(first->end, 9u);
  ASSERT_EQ(first->groups.size(), 4u);
  EXPECT_EQ(first->groups[0], "bbc");
  EXPECT_EQ(first->groups[1], "bb");
  EXPECT_EQ(first->groups[2], std::nullopt);  // took no part
  EXPECT_EQ(first->groups[3], "c");

  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::string replaced = regex.replaceAll(text, [&](const RegexMatch& match, std::string& out) {
    spans.emplace_back(match.begin, match.end);
    out += "[" + std::string(*match.groups[1]) + "]";
  });
  EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{6, 9}, {14, 16}}));
  EXPECT_EQ(replaced, "\xC3\xA9\xF0\x9F\x98\x80[bb] \xF0\x9F\x98\x80[b]");
  EXPECT_EQ(regex.firstMatch("no match here"), std::nullopt);
}

TEST(Regex, SearchesGoOnWhereTheLastMatchEnded) {
  EXPECT_EQ(replaceEach(Regex(R"(\Ga)"), "aab aa", "X"), "XXb aa");  // \G: the previous end
  EXPECT_EQ(replaceEach(Regex("aa"), "aaaaa", "X"), "XXa");          // no overlap
  EXPECT_EQ(replaceEach(Regex("x*"), "ab", "-"), "-a-b-");           // empty matches move on
  EXPECT_EQ(replaceEach(Regex("a"), "", "X"), "");
}

TEST(Regex, CaseInsensitiveMatchingFoldsUnicodeCase) {
  Regex letters("[a-z]+", true);
  // U+017F (long s) and U+212A (Kelvin sign) fold to s and k.
  EXPECT_EQ(replaceEach(letters, "ABC \xC5\xBF\xE2\x84\xAA 1", "w"), "w w 1");
  EXPECT_TRUE(Regex("password", true).firstMatch("PA\xC3\x9FWORD"));  // ß folds to ss
  EXPECT_FALSE(Regex("password").firstMatch("PASSWORD"));
  // \b and \s as ICU defines them: a word boundary between letters and the rest, Unicode spaces.
  EXPECT_EQ(replaceEach(Regex(R"(\bab\b)"), "ab xab ab_ ab.", "W"), "W xab ab_ W.");
  EXPECT_EQ(replaceEach(Regex(R"(a\sb)"),
                        "a\xE2\x80\x83"
                        "b a\nb",
                        "W"),
            "W W");  // em space
}

TEST(Regex, EscapedLiteralsMatchThemselvesOnly) {
  for (int c = 1; c < 0x80; ++c) {
    std::string literal(1, static_cast<char>(c));
    Regex regex(escapeRegexLiteral(literal + "x" + literal));
    std::string text = "<" + literal + "x" + literal + ">";
    std::optional<RegexMatch> match = regex.firstMatch(text);
    ASSERT_TRUE(match) << "character " << c;
    EXPECT_EQ(match->begin, 1u) << "character " << c;
    EXPECT_EQ(match->groups[0], literal + "x" + literal) << "character " << c;
  }
  EXPECT_FALSE(Regex(escapeRegexLiteral("a.b")).firstMatch("axb"));
  EXPECT_FALSE(Regex(escapeRegexLiteral("a+")).firstMatch("aa"));
  EXPECT_TRUE(
      Regex(escapeRegexLiteral("J\xC3\xBCrgen (admin)"), true).firstMatch("j\xC3\x9Crgen (ADMIN)"));
}

TEST(Regex, RefusesBadPatternsAndTexts) {
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  EXPECT_THROW(Regex("a\xFF"), std::invalid_argument);
  Regex regex("a");
  for (const char* text : {"b\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_THROW(regex.firstMatch(text), std::invalid_argument) << text;
    EXPECT_THROW(replaceEach(regex, text, "x"), std::invalid_argument) << text;
  }
}

TEST(Regex, ASearchThatNeedsTooMuchBacktrackingMemoryFailsInsteadOfGrowing) {
  // Each iteration of a loop over a group keeps a backtracking frame.
  const std::string text(8u << 20, 'a');
  EXPECT_THROW(replaceEach(Regex("(?:a|b)*c"), text, "x"), RegexError);
  // A plain loop over a set keeps none, however long the run.
  EXPECT_EQ(replaceEach(Regex("[ab]*c"), text + "c", "x"), "x");
}

TEST(Regex, OnePatternServesManyThreadsAtOnce) {
  const Regex regex(R"((\w+)@(\w+)\.com)", true);
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string text;
      for (int line = 0; line < 200; ++line) text += "user" + std::to_string(i) + "@host.com\n";
      results[i] = regex.replaceAll(
          text, [](const RegexMatch& match, std::string& out) { out += *match.groups[2]; });
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string expected;
  for (int line = 0; line < 200; ++line) expected += "host\n";
  for (const std::string& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace varnel::unicode
