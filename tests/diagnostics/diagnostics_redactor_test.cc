#include "Varnel/diagnostics/diagnostics_redactor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Varnel/diagnostics/redaction_rules.h"
#include "Varnel/platform/icu/unicode.h"

namespace varnel {
namespace {

const DiagnosticsRedactor& plainRedactor() {
  static const DiagnosticsRedactor redactor("", {});
  return redactor;
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

struct Case {
  const char* what;
  std::string text;
  std::string expected;
};

void expectRedactions(const DiagnosticsRedactor& redactor, const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(redactor.redact(c.text), c.expected) << c.what;
}

TEST(DiagnosticsRedactor, KeepsNamesLongerThanTwoCharactersLongestFirst) {
  EXPECT_EQ(DiagnosticsRedactor("", {"Al", "Jo", ""}).names(), std::vector<std::string>{});
  EXPECT_EQ(DiagnosticsRedactor("", {"Ann", "Annabel"}).names(),
            (std::vector<std::string>{"Annabel", "Ann"}));
  // Equal lengths keep their order; length is what the user sees: "Zoë" with a combining mark
  // has four scalars and three characters, two accented e's are two characters.
  EXPECT_EQ(DiagnosticsRedactor("", {"bob", "Zoe\xCC\x88",
                                     "e\xCC\x81"
                                     "e\xCC\x81",
                                     "amy", "maryann"})
                .names(),
            (std::vector<std::string>{"maryann", "bob", "Zoe\xCC\x88", "amy"}));
  // Bytes that are not UTF-8 are replaced first, as in every text the names are looked for in.
  EXPECT_EQ(DiagnosticsRedactor("", {"an\xFF"}).names(),
            std::vector<std::string>{"an\xEF\xBF\xBD"});
}

TEST(DiagnosticsRedactor, RedactsWhatTheRulesDescribe) {
  DiagnosticsRedactor redactor("/Users/ann", {"Ann", "Annabel"});
  expectRedactions(
      redactor,
      {
          {"a longer name whole", "by Annabel.", "by <user>."},
          {"name before a dot", "Ann.smith", "<user>.smith"},
          {"name before an underscore", "ann_b", "<user>_b"},
          {"name in capitals", "ANN", "<user>"},
          {"name inside a word", "anne", "anne"},
          {"name beside non-ASCII letters",
           "\xC3\xA9"
           "ann\xC3\xA9",
           "\xC3\xA9<user>\xC3\xA9"},
          {"home folder", "/Users/ann/Library", "~/Library"},
          {"home inside a longer folder name", "/Users/anna", "~a"},
          {"numbered volume between quotes", R"(open "/Volumes/Quillbox 2/Docs/a.txt" failed)",
           R"(open "/Volumes/Quillbox 2/<redacted>" failed)"},
          {"volume path at the end of a line", "at /Volumes/Quillbox/Docs/a.txt\nnext",
           "at /Volumes/Quillbox/<redacted>\nnext"},
          {"volume in other case", "/volumes/QUILLBOX/x y", "/Volumes/Quillbox/<redacted>"},
          {"volume root", "/Volumes/Quillbox/", "/Volumes/Quillbox/<redacted>"},
          {"another volume", "/Volumes/Quillbox2/a /Volumes/Quillbox 2",
           "/Volumes/Quillbox2/a "
           "/Volumes/Quillbox 2"},
          {"authorization header", "Authorization: Bearer abc.def-1",
           "Authorization: <redacted> <redacted>"},
          {"bearer alone, white space becomes one space", "send bearer\n\tTOK3N;",
           "send bearer <redacted>;"},
          {"JSON member", R"({"refresh_token":"r1-abc","n":1})",
           R"({"refresh_token":"<redacted>","n":1})"},
          {"header key with leading words", "x-api-key=abc123,rest", "x-api-key=<redacted>,rest"},
          {"no word boundary before the key", "xtoken=1 pin", "xtoken=<redacted> pin"},
          {"cookie", "Set-Cookie: session=abc; Path=/", "Set-Cookie: <redacted>; Path=/"},
          {"quoted key", "'api_key' : 'k-1'}", "'api_key' : '<redacted>'}"},
          {"e-mail in any case", "to Mary.Jones@Corp.EXAMPLE.com.", "to <email>."},
          {"name inside an e-mail address", "ann@example.org", "<email>"},
          {"JSON web token", "id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "id <jwt> end"},
          {"JSON web token glued to a word", "xeyJhbGciOiJI.eyJzdWIiOiIx", "x<jwt>"},
          {"40 hexadecimal digits", "sha " + repeated("a1", 20), "sha <hex>"},
          {"39 hexadecimal digits", "sha " + repeated("a", 39), "sha " + repeated("a", 39)},
          {"48 hexadecimal digits and ==", repeated("0f", 24) + "==", "<hex>=="},
          {"48 letters and ==", repeated("xyz", 16) + "==", "<blob>"},
          {"47 letters", repeated("x", 47), repeated("x", 47)},
      });
}

TEST(DiagnosticsRedactor, TakesTheSecretOutOfEveryShareLink) {
  // A link as the sharing code builds it: the share id, then the link secret as its fragment.
  const std::string id = "65a1b2c3d4e5f60718293a4b";
  const std::string secret = "q9Zx_3kLm-2Pw8Rt5Yv1Ab";
  expectRedactions(
      plainRedactor(),
      {
          {"a link", "shared https://drive.example/s/" + id + "#" + secret + " with Bo",
           "shared https://drive.example/s/" + id + "#<redacted> with Bo"},
          {"a link below a base path, between quotes",
           R"(url="https://example.net/app/s/)" + id + "#" + secret + R"(")",
           R"(url="https://example.net/app/s/)" + id + R"(#<redacted>")"},
          {"a link in JSON with escaped slashes",
           R"({"link":"https:\/\/d.example\/s\/)" + id + "#" + secret + R"("})",
           R"({"link":"https:\/\/d.example\/s\/)" + id + R"(#<redacted>"})"},
          {"a link carried inside another address",
           "open?next=https%3A%2F%2Fd.example%2Fs%2F" + id + "%23" + secret,
           "open?next=https%3A%2F%2Fd.example%2Fs%2F" + id + "%23<redacted>"},
          {"a link in a file name, in lower-case escapes",
           "Quillbox-%2fs%2f" + id + "%23" + secret + ".ips",
           "Quillbox-%2fs%2f" + id + "%23<redacted>"},
          {"an encoded share id", "/s/a%41b#" + secret, "/s/a%41b#<redacted>"},
          {"a link at the end of a line", "/s/" + id + "#" + secret + "\nnext",
           "/s/" + id + "#<redacted>\nnext"},
          {"a link without a secret", "https://d.example/s/" + id + " and /s/" + id + "#",
           "https://d.example/s/" + id + " and /s/" + id + "#"},
          {"a fragment of another page", "https://d.example/settings#plan",
           "https://d.example/settings#plan"},
      });
}

TEST(DiagnosticsRedactor, HomePathsMatchInComposedAndDecomposedForms) {
  const std::string composed = "/home/Zo\xC3\xAB";     // ë as one scalar
  const std::string decomposed = "/home/Zoe\xCC\x88";  // e + U+0308
  for (const std::string& home : {composed, decomposed}) {
    expectRedactions(DiagnosticsRedactor(home, {}),
                     {
                         {"composed", composed + "/notes", "~/notes"},
                         {"decomposed", decomposed + "/notes", "~/notes"},
                         {"another user", "/home/Zoe/notes", "/home/Zoe/notes"},
                     });
  }
  expectRedactions(DiagnosticsRedactor("/home/zoe", {}),
                   {
                       {"a longer character", "/home/zoe\xCC\x88/x", "/home/zoe\xCC\x88/x"},
                       {"a longer folder name", "/home/zoey/x", "~y/x"},
                   });
  for (const char* home : {"", "/"}) {
    EXPECT_EQ(DiagnosticsRedactor(home, {}).redact("/home/x/y and /"), "/home/x/y and /");
  }
}

TEST(DiagnosticsRedactor, RuleOneNamesTheConfiguredVolume) {
  DiagnosticsRedactor redactor("", {}, {"/run/quill+box $1"});
  expectRedactions(
      redactor,
      {
          {"below it", "cp /run/quill+box $1/a b", "cp /run/quill+box $1/<redacted>"},
          {"numbered", "/RUN/QUILL+BOX $1 17/a'x", "/run/quill+box $1 17/<redacted>'x"},
          {"the default volume is not this one", "/Volumes/Quillbox/a", "/Volumes/Quillbox/a"},
          {"special characters are literal", "/run/quillXbox $1/a", "/run/quillXbox $1/a"},
      });
  EXPECT_EQ(redactor.volumePaths(), std::vector<std::string>{"/run/quill+box $1"});
  for (std::vector<std::string> none : {std::vector<std::string>{}, {""}}) {
    // No volume: no path is taken for one on it.
    EXPECT_EQ(DiagnosticsRedactor("", {}, none).redact("/a/b /Volumes/Quillbox/c"),
              "/a/b /Volumes/Quillbox/c");
  }
}

TEST(DiagnosticsRedactor, RuleOneRunsForEveryVolume) {
  const DiagnosticsRedactor configured("/home/ann", {"Ann"});
  const DiagnosticsRedactor redactor =
      configured.withVolumes({"/home/ann/Quillbox", "/media/q", "/Volumes/Quillbox", "/media/q"});
  EXPECT_EQ(redactor.volumePaths(),
            (std::vector<std::string>{"/Volumes/Quillbox", "/home/ann/Quillbox", "/media/q"}));
  EXPECT_EQ(redactor.homePath(), "/home/ann");
  EXPECT_EQ(redactor.names(), std::vector<std::string>{"Ann"});
  expectRedactions(
      redactor,
      {
          {"the configured volume", "/Volumes/Quillbox/Taxes/2023.pdf",
           "/Volumes/Quillbox/<redacted>"},
          {"a volume below the home folder", "open '/home/ann/Quillbox/Ann/plan.txt'",
           "open '~/Quillbox/<redacted>'"},
          {"a volume elsewhere", "/media/q/Letters/to Bo.odt\nnext", "/media/q/<redacted>\nnext"},
          {"a sibling of a volume", "/media/qx/a", "/media/qx/a"},
      });
  // The redactor it was made from is unchanged.
  EXPECT_EQ(configured.redact("/media/q/Letters"), "/media/q/Letters");
}

TEST(DiagnosticsRedactor, NamesNeverBreakPlaceholders) {
  DiagnosticsRedactor redactor("", {"user", "redacted", "email", "blob", "jwt", "hex", "Annabel"});
  expectRedactions(
      redactor,
      {
          {"a name replaced before a shorter one", "Annabel and user", "<user> and <user>"},
          {"a rule's placeholder", "token=abc redacted", "token=<redacted> <user>"},
          {"e-mail", "ann@example.org email", "<email> <user>"},
          {"placeholders in the text", "<blob> blob <jwt> jwt <hex> hex",
           "<blob> <user> <jwt> <user> <hex> <user>"},
          {"hexadecimal", repeated("ab", 20) + " hex", "<hex> <user>"},
      });
  EXPECT_EQ(redactor.redactNames("<user> user"), "<user> <user>");
  EXPECT_EQ(redactor.redactHomeAndNames("USER <USER>"), "<user> <<user>>");  // not ours
}

TEST(DiagnosticsRedactor, BytesThatAreNotUtf8AreReplacedFirst) {
  DiagnosticsRedactor redactor("/home/ann", {"Ann"});
  const std::string replacement = "\xEF\xBF\xBD";
  expectRedactions(redactor,
                   {
                       {"inside a secret",
                        "token=ab\xFF"
                        "cd next",
                        "token=<redacted> next"},
                       {"around a name",
                        "\xFF"
                        "ann\xC3",
                        replacement + "<user>" + replacement},
                       {"inside a home path", "/home/ann\xFF/x", "~" + replacement + "/x"},
                       {"a lone byte", "\xC0\xAF", replacement + replacement},
                   });
  for (std::string result : {redactor.redactNames("a\xFF"), redactor.redactHomeAndNames("a\xFF"),
                             redactor.redactedPrefix("a\xFF", 5)}) {
    EXPECT_EQ(result, "a" + replacement);
  }
}

TEST(DiagnosticsRedactor, TheStepsOfEachOperation) {
  DiagnosticsRedactor redactor("/home/ann", {"Ann"});
  const std::string text = "/home/ann ann token=abc ann@example.org";
  EXPECT_EQ(redactor.redact(text), "~ <user> token=<redacted> <email>");
  EXPECT_EQ(redactor.redactHomeAndNames(text), "~ <user> token=abc <user>@example.org");
  EXPECT_EQ(redactor.redactNames(text), "/home/<user> <user> token=abc <user>@example.org");
}

// Each kind of secret, standing on the last line of a log with its first `cut` characters before
// a cut. Whatever side of the cut is kept, redacting first leaves no piece of it; cutting first
// leaves a piece that no rule recognises.
struct Straddle {
  const char* kind;
  std::string secret;
  std::size_t cut;
};

const std::vector<Straddle>& straddles() {
  static const std::vector<Straddle> all = {
      {"64-digit hexadecimal key", repeated("3fa9", 16), 30},
      {"e-mail address", "mary.jones@corp.example", 17},
      {"bearer token", "Bearer q7Rk2mVx9pL4", 11},
      {"key and value", "password=hunter2-horse", 13},
      {"JSON web token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", 25},
      {"base64 blob", repeated("Qk3z", 15), 30},
      {"path on the volume", "/Volumes/Quillbox/Secret Plans/budget.xlsx", 25},
      {"home path", "/home/mary/", 8},
      {"name", "Annabel", 3},
  };
  return all;
}

TEST(DiagnosticsRedactor, RedactsBeforeCuttingSoNoSecretStraddlesACut) {
  DiagnosticsRedactor redactor("/home/mary", {"Annabel"});
  for (const Straddle& s : straddles()) {
    const std::string head = "x 1\nat ";
    const std::string text = head + s.secret + " done";
    const std::string before = s.secret.substr(0, s.cut);
    const std::string after = s.secret.substr(s.cut);
    // The excerpt of a failed tool: its first characters, up to the cut.
    std::string excerpt = redactor.redactedPrefix(text, head.size() + s.cut);
    EXPECT_EQ(excerpt.find(before), std::string::npos) << s.kind << ": " << excerpt;
    // The tail of a log, from the cut on.
    std::size_t tailBytes = text.size() - head.size() - s.cut;
    LogTail tail = keepLogTail(redactor.redact(text), tailBytes);
    EXPECT_EQ(tail.text.find(after), std::string::npos) << s.kind << ": " << tail.text;
    EXPECT_LE(tail.text.size(), tailBytes) << s.kind;
    // Cut first, the kept piece comes through.
    EXPECT_NE(redactor.redact(keepLogTail(text, tailBytes).text).find(after), std::string::npos)
        << s.kind;
  }
}

TEST(DiagnosticsRedactor, CrashSummariesGetTheFullRedactionInEveryText) {
  DiagnosticsRedactor redactor("/home/mary", {"mary"});
  CrashReports::Summary summary{
      "Quillbox-2024-05-01-101010.ips",
      "Quillbox",
      "2024-05-01 10:10:10.00 +0200",
      "Debian 12",
      "1.4 (1400)",
      "EXC_CRASH token=abc",
      "Assertion failed: upload of /Volumes/Quillbox/Taxes/2023.pdf",
      {"Abort: mary@corp.example", "bearer xyz"},
      {"Quillbox uploadPart /home/mary/src/a.cc", "mary frame", repeated("ab", 20)}};
  CrashReports::Summary redacted = redactor.redact(summary);
  EXPECT_EQ(redacted,
            (CrashReports::Summary{"Quillbox-2024-05-01-101010.ips",
                                   "Quillbox",
                                   "2024-05-01 10:10:10.00 +0200",
                                   "Debian 12",
                                   "1.4 (1400)",
                                   "EXC_CRASH token=<redacted>",
                                   "Assertion failed: upload of /Volumes/Quillbox/<redacted>",
                                   {"Abort: <email>", "bearer <redacted>"},
                                   {"Quillbox uploadPart ~/src/a.cc", "<user> frame", "<hex>"}}));
  summary.exception.reset();
  summary.termination.reset();
  redacted = redactor.redact(summary);
  EXPECT_FALSE(redacted.exception);
  EXPECT_FALSE(redacted.termination);
}

TEST(DiagnosticsRedactor, LongRunsAreRedactedWhole) {
  // Runs that the rules as written would search in time quadratic in their length (minutes for
  // these), or with a backtracking frame per character.
  std::string base64;
  std::mt19937 random(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 300'000; ++i) base64 += alphabet[random() % alphabet.size()];
  expectRedactions(
      plainRedactor(),
      {
          {"base64", "a " + base64 + " b", "a <blob> b"},
          {"a long chain before a key", repeated("a_", 100'000) + "token=1", "<blob><redacted>"},
          {"a chain of keywords without a value", repeated("token_", 40'000) + "x", "<blob>"},
          {"many eyJ in one run", repeated("eyJ", 100'000) + ".x", "<blob>.x"},
          {"an address part without a domain", repeated("a.", 100'000) + "@x",
           repeated("a.", 100'000) + "@x"},
          {"much white space after bearer", "bearer" + std::string(300'000, ' ') + "t",
           "bearer <redacted>"},
      });
}

// The search form of each rule gives the output of the rule as written, on texts made of the
// pieces the rules react to.
TEST(DiagnosticsRedactor, SearchFormsOfTheRulesAgreeWithTheRulesAsWritten) {
  std::vector<RedactionRules::Rule> rules{RedactionRules::volumeRule("/Volumes/Quillbox")};
  for (const RedactionRules::Rule& rule : RedactionRules::patternRules()) rules.push_back(rule);
  const std::vector<std::string> pieces = {"a",
                                           "B",
                                           "e",
                                           "E",
                                           "y",
                                           "J",
                                           "eyJ",
                                           "EYJ",
                                           "0",
                                           "f",
                                           "9",
                                           "_",
                                           "-",
                                           ".",
                                           "@",
                                           "%",
                                           "+",
                                           "=",
                                           "==",
                                           ":",
                                           " ",
                                           "\n",
                                           "\t",
                                           "\"",
                                           "'",
                                           ",",
                                           ";",
                                           "}",
                                           "token",
                                           "secret",
                                           "passwd",
                                           "password",
                                           "api",
                                           "key",
                                           "cookie",
                                           "set-",
                                           "authorization",
                                           "bearer",
                                           "com",
                                           "/",
                                           " 2",
                                           "/Volumes/Quillbox",
                                           "s",
                                           "/s/",
                                           "#",
                                           "%23",
                                           "%2f",
                                           "\\",
                                           "<",
                                           "\xC5\xBF",
                                           "\xE2\x84\xAA",
                                           "\xC3\x9F",
                                           "\xC3\xA9"};
  const std::vector<std::string> fixed = {"a@b.cc-x@d.ee",
                                          "xtoken=1",
                                          "-a_token=1 token_x=2",
                                          "x_authorization: 1",
                                          "a__b_token=1",
                                          "x_api_key=1",
                                          "-token=1",
                                          "token_token=2",
                                          "xa_password:'p'",
                                          "pa\xC3\x9Fword=1",
                                          "eeyJaaaaaaaaa.bbbbbbbb",
                                          "eyJshort.eyJaaaaaaaa.bbbbbbbb",
                                          "xeyJaaaaaaaa.bbbbbbbb.",
                                          "a@b@c.com",
                                          "bearer \n x",
                                          "/Volumes/Quillbox 12/a\"b",
                                          "/s/ab#c /s//s/a#b",
                                          "%2Fs%2Fa%2F%23x %2fs%2fa%2b%23y",
                                          "\\/s\\/a%41#x \\\\/s/a#",
                                          repeated("e", 60) + "==",
                                          repeated("f", 41) + "g " + repeated("f", 40)};
  std::mt19937 random(2024);
  std::vector<std::string> texts = fixed;
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    for (int n = static_cast<int>(random() % 14); n > 0; --n) {
      if (random() % 8 == 0) {
        text += std::string(35 + random() % 20, "aF9"[random() % 3]);  // near the length rules
      } else {
        text += pieces[random() % pieces.size()];
      }
    }
    texts.push_back(text);
  }
  for (const RedactionRules::Rule& rule : rules) {
    RedactionRules::CompiledRule written(rule.pattern, rule.replacement);
    RedactionRules::CompiledRule search(rule.searchPattern, rule.searchReplacement,
                                        rule.searchSkipGroup);
    for (const std::string& text : texts) {
      ASSERT_EQ(search.apply(text), written.apply(text)) << rule.pattern << " on [" << text << "]";
    }
  }
}

TEST(DiagnosticsRedactor, CopiesAndThreadsShareOneRedactor) {
  const DiagnosticsRedactor original("/home/ann", {"Annabel"});
  const std::string text = "/home/ann/x Annabel token=1 " + repeated("ab", 20);
  const std::string expected = "~/x <user> token=<redacted> <hex>";
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      DiagnosticsRedactor copy = original;
      for (int n = 0; n < 20; ++n) results[i] = copy.redact(text);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected);
}

TEST(KeepLogTail, KeepsWholeLinesOfTheTailWithinTheLimit) {
  struct TailCase {
    const char* what;
    std::string text;
    std::size_t maxBytes;
    LogTail expected;
  } cases[] = {
      {"short enough", "0123456789", 10, {"0123456789", false}},
      {"partial first line dropped", "abc\ndef", 5, {"def", true}},
      {"no line feed in the tail", "abcdefgh", 3, {"fgh", true}},
      {"line feed is the tail's last byte", "abcdef\n", 3, {"", true}},
      {"no bytes", "abc", 0, {"", true}},
      {"empty text", "", 0, {"", false}},
      {"cut after the lead byte of é", "a\xC3\xA9xy", 3, {"xy", true}},
      {"cut inside a four-byte character",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       6,
       {"\xF0\x9F\x98\x80", true}},
      {"not UTF-8: replaced, then cut", "ab\xFF", 3, {"\xEF\xBF\xBD", true}},
  };
  for (const TailCase& c : cases) EXPECT_EQ(keepLogTail(c.text, c.maxBytes), c.expected) << c.what;
}

TEST(KeepHead, KeepsTheFirstWholeCharactersWithinTheLimit) {
  struct HeadCase {
    const char* what;
    std::string text;
    std::size_t maxBytes;
    std::string expected;
  } cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"cut", "abcdef", 4, "abcd"},
      {"no bytes", "abc", 0, ""},
      {"cut inside é", "a\xC3\xA9", 2, "a"},
      {"cut inside a four-byte character", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7,
       "\xF0\x9F\x98\x80"},
      {"not UTF-8: replaced, then cut", "\xFF\xFF", 4, "\xEF\xBF\xBD"},
  };
  for (const HeadCase& c : cases) EXPECT_EQ(keepHead(c.text, c.maxBytes), c.expected) << c.what;
}

TEST(RedactionWindow, EndsBeforeTheLastWordItWouldCut) {
  struct WindowCase {
    const char* what;
    std::string text;
    std::size_t windowBytes;
    std::string expected;
  } cases[] = {
      {"short enough", "token=abc def", 13, "token=abc def"},
      {"a word cut at the end is left out whole", "see /home/ann/Taxes now", 21,
       "see /home/ann/Taxes"},
      {"a line feed ends a word too", "one\ntoken=secretvalue", 12, "one"},
      {"white space right at the limit", "abc def", 3, "abc"},
      {"one word longer than the window is cut inside", "abcdefgh", 4, "abcd"},
      {"leading white space only: cut inside the first word", " abcdefgh", 4, " abc"},
  };
  for (const WindowCase& c : cases) {
    EXPECT_EQ(redactionWindow(c.text, c.windowBytes), c.expected) << c.what;
  }
}

TEST(KeepLogTail, NeverExceedsTheLimitOrStartsInsideACharacter) {
  const std::string text = "log \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 end \xF0\x9F\x98\x80";
  for (std::size_t maxBytes = 0; maxBytes <= text.size() + 1; ++maxBytes) {
    LogTail tail = keepLogTail(text, maxBytes);
    EXPECT_LE(tail.text.size(), maxBytes) << maxBytes;
    EXPECT_TRUE(unicode::isValidUtf8(tail.text)) << maxBytes;
    EXPECT_EQ(tail.truncated, maxBytes < text.size()) << maxBytes;
    EXPECT_TRUE(text.ends_with(tail.text)) << maxBytes;
    EXPECT_GE(tail.text.size() + 3, std::min(maxBytes, text.size())) << maxBytes;
  }
}

}  // namespace
}  // namespace varnel
