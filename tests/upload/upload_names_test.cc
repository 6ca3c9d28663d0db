/*
 * Checks how names for uploads are split, shortened and numbered, largely with tables that give
 * the exact string expected. A name is parted into base and extension, a middle such as a counter
 * or a conflict date goes between them, and the base alone is cut when the whole passes 255 UTF-16
 * code units. The helpers build long names and count those units, so the repeat counts in the
 * tables follow from the limit. Siblings that already hold a name are given as keys rather than as
 * names.
 */
#include "Varnel/upload/upload_names.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "Varnel/platform/icu/unicode.h"
#include "Varnel/store/node_record.h"
#include "tests/support/scoped_environment.h"

namespace varnel {
namespace {

using namespace std::chrono;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Ill-formed text fails the test but does not end it: the count is then 0.
std::size_t units(const std::string& text) {
  std::optional<std::size_t> length = unicode::utf16Length(text);
  EXPECT_TRUE(length) << "not well-formed UTF-8";
  return length.value_or(0);
}

// Characters that take several code units or scalars but are one user-perceived character.
const std::string kGrin = "\xF0\x9F\x98\x80";                        // 😀, two units
// Kept decomposed on purpose: as the single scalar U+00E9 it would take one unit, and a cut could
// not part the letter from its accent.
const std::string kAcuteE = "e\xCC\x81";                             // e + U+0301, two units
const std::string kGermanFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // 🇩🇪, four units
const std::string kFamily =  // 👨‍👩‍👧, eight units
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

// Base and extension join back to the whole name in each case. A leading or a trailing dot starts
// no extension, and a directory has none at all.
TEST(UploadNames, SplitsAtTheLastDotThatIsACharacterOfItsOwn) {
  struct Case {
    std::string name;
    bool isDirectory;
    std::string base;
    std::string extension;
  } cases[] = {
      {"photo.jpeg", false, "photo", ".jpeg"},
      {"archive.tar.gz", false, "archive.tar", ".gz"},
      {"a..b", false, "a.", ".b"},
      {".bashrc", false, ".bashrc", ""},
      {"README", false, "README", ""},
      {"done.", false, "done.", ""},
      {"a.b.", false, "a.b.", ""},
      {"...", false, "...", ""},
      {"", false, "", ""},
      {"Project.app", true, "Project.app", ""},
      {kGrin + ".png", false, kGrin, ".png"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", false, "r\xC3\xA9sum\xC3\xA9", ".pdf"},
      // A dot carrying a combining mark is another character, not the separator.
      {"notes.tar.\xCC\x81gz", false, "notes", ".tar.\xCC\x81gz"},
      {"notes.\xCC\x81", false, "notes.\xCC\x81", ""},
  };
  for (const Case& c : cases) {
    auto [base, extension] = splitNameExtension(c.name, c.isDirectory);
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(extension, c.extension) << c.name;
  }
}

// The base gets what middle and extension leave of 255 units. " (1).txt" takes 8, leaving 247: 247
// letters, 123 emoji of two units (246), or 61 flags of four (244). Without a suffix, 31 families
// of eight units fit (248).
TEST(UploadNames, FitsNamesTo255Utf16UnitsCuttingWholeCharactersOnly) {
  struct Case {
    const char* what;
    std::string base, middle, extension;
    std::string expected;
  } cases[] = {
      {"short names stay", "Report", " (1)", ".pdf", "Report (1).pdf"},
      {"exactly 255 stays", repeat("a", 251), "", ".txt", repeat("a", 251) + ".txt"},
      {"ASCII cut to 255", repeat("a", 300), " (1)", ".txt", repeat("a", 247) + " (1).txt"},
      {"emoji by whole pairs", repeat(kGrin, 200), " (1)", ".txt", repeat(kGrin, 123) + " (1).txt"},
      {"combining sequences whole", repeat(kAcuteE, 200), "", "", repeat(kAcuteE, 127)},
      {"flags whole", repeat(kGermanFlag, 100), " (2)", ".jpg",
       repeat(kGermanFlag, 61) + " (2).jpg"},
      {"ZWJ sequences whole", repeat(kFamily, 40), "", "", repeat(kFamily, 31)},
      {"middle and extension never cut", "abc", repeat("x", 250), ".txt",
       "a" + repeat("x", 250) + ".txt"},
      {"one character of base always stays", kGrin + "b", repeat("x", 254), ".txt",
       kGrin + repeat("x", 254) + ".txt"},
  };
  for (const Case& c : cases) {
    std::string fitted = fitNameLength(c.base, c.middle, c.extension);
    EXPECT_EQ(fitted, c.expected) << c.what;
    EXPECT_TRUE(unicode::isValidUtf8(fitted)) << c.what;
  }
  EXPECT_EQ(units(fitNameLength(repeat("a", 300), " (1)", ".txt")), 255u);
  // 123 emoji and the 8 units of the suffix make 254; the unit left over cannot hold half a
  // surrogate pair.
  EXPECT_EQ(units(fitNameLength(repeat(kGrin, 200), " (1)", ".txt")), 254u);
  // The limit yields here: one character of base, 260 of middle and 4 of extension are kept, 265
  // in all.
  EXPECT_EQ(units(fitNameLength("abc", repeat("x", 260), ".txt")), 265u);
}

TEST(UploadNames, RepairsIllFormedTextInsteadOfPassingItOn) {
  // Both a byte that can never occur in UTF-8 and a lead byte cut off from its continuation become
  // U+FFFD.
  EXPECT_EQ(fitNameLength("ab\xFF", " (1)", ".t\xC3"), "ab\xEF\xBF\xBD (1).t\xEF\xBF\xBD");
  EXPECT_EQ(splitNameExtension("x\xFF.txt", false).first, "x\xEF\xBF\xBD");
}

// Seconds are dropped, not rounded: 23:59:30 gives 2359. The conflict text takes 27 units and
// ".txt" 4, which leaves 224 of the 255 for the long base.
TEST(UploadNames, DatesConflictNamesInUtcWhateverTheTimeZone) {
  struct Case {
    std::string name;
    Date date;
    std::string expected;
  } cases[] = {
      {"Budget.xlsx", sys_days(2024y / 12 / 31) + 23h + 59min + 30s,
       "Budget (conflict 2024-12-31 2359).xlsx"},
      {"Report.pdf", sys_days(2025y / 3 / 7) + 9h + 5min, "Report (conflict 2025-03-07 0905).pdf"},
      {"Makefile", sys_days(2024y / 2 / 29), "Makefile (conflict 2024-02-29 0000)"},
      {".env", sys_days(1999y / 1 / 1) + 1min, ".env (conflict 1999-01-01 0001)"},
      {repeat("a", 300) + ".txt", sys_days(2024y / 1 / 1),
       repeat("a", 224) + " (conflict 2024-01-01 0000).txt"},
  };
  // The zones lie on both sides of UTC, so local time would show as a wrong day: 23:59 on 31
  // December is already 1 January in Kiritimati, and midnight on 29 February is still the 28th in
  // Los Angeles.
  for (const char* zone : {"UTC", "America/Los_Angeles", "Pacific/Kiritimati"}) {
    testing::ScopedEnvironment environment;
    environment.set("TZ", zone);
    ::tzset();
    for (const Case& c : cases) {
      EXPECT_EQ(makeConflictName(c.name, c.date), c.expected) << zone << " " << c.name;
    }
  }
  ::tzset();
}

TEST(UploadNames, OffersTwentyFreeNamesByNameKey) {
  // The counter "(3)" is stripped first, so numbering restarts at 1. With 1 and 3 taken, the
  // twenty names are 2 and then 4 to 22.
  std::vector<std::string> names =
      makeAltNames("Report (3).pdf", false, {"report.pdf", "report (1).pdf", "report (3).pdf"});
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names[0], "Report (2).pdf");
  EXPECT_EQ(names[1], "Report (4).pdf");
  EXPECT_EQ(names[19], "Report (22).pdf");

  // Keys, not names: another case, or another Unicode form, of a sibling takes the name.
  EXPECT_EQ(makeAltNames("Report.pdf", false, {NodeRecord::makeNameKey("REPORT (1).PDF")})[0],
            "Report (2).pdf");
  // The sibling's key comes from the decomposed spelling, yet it blocks number 1; the name offered
  // keeps the composed spelling it was given.
  EXPECT_EQ(makeAltNames("R\xC3\xA9sum\xC3\xA9.txt", false,
                         {NodeRecord::makeNameKey("Re\xCC\x81sume\xCC\x81 (1).txt")})[0],
            "R\xC3\xA9sum\xC3\xA9 (2).txt");
}

// A counter is a space and digits in parentheses at the end of the base; other endings stay and
// get a counter added. The base may become empty, as with " (7).txt". For a folder the dot
// separates nothing, so the "(5)" of "Photos.2024 (5)" is still found at the end.
TEST(UploadNames, StripsOneTrailingCounterAndKeepsFoldersWhole) {
  struct Case {
    std::string name;
    bool isDirectory;
    std::string first;
  } cases[] = {
      {"Report (1) (2).pdf", false, "Report (1) (1).pdf"},
      {"Report(3).pdf", false, "Report(3) (1).pdf"},
      {"Report (x).pdf", false, "Report (x) (1).pdf"},
      {"Report ().pdf", false, "Report () (1).pdf"},
      {" (7).txt", false, " (1).txt"},
      {"Photos (2)", true, "Photos (1)"},
      {"Photos.2024 (5)", true, "Photos.2024 (1)"},
      {"notes", false, "notes (1)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = makeAltNames(c.name, c.isDirectory, std::set<std::string>{});
    ASSERT_EQ(names.size(), 20u) << c.name;
    EXPECT_EQ(names[0], c.first) << c.name;
  }
  // The base shrinks as the counter grows: 247 letters go with " (9)", 246 with " (10)".
  for (const std::string& name :
       makeAltNames(repeat("a", 300) + ".txt", false, std::set<std::string>{})) {
    EXPECT_EQ(units(name), 255u) << name;
  }
}

TEST(UploadNames, OffersFewerNamesOnlyWhenTheNumbersRunOut) {
  std::set<std::string> taken;
  // Taking 1 to 9990 leaves 9991 to 9999, as numbering stops at 9999: nine names instead of
  // twenty.
  for (int number = 1; number <= 9'990; ++number) {
    taken.insert("x (" + std::to_string(number) + ")");
  }
  std::vector<std::string> names = makeAltNames("x", false, taken);
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names.front(), "x (9991)");
  EXPECT_EQ(names.back(), "x (9999)");
}

}  // namespace
}  // namespace varnel
