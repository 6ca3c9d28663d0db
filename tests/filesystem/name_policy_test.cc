// The name policy over tables of names: composed and decomposed forms, letter case, the length
// bounds with multi-byte and combining characters, and bytes that are not UTF-8.

#include "Varnel/filesystem/name_policy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tests/filesystem/posix_error_matcher.h"

namespace varnel {
namespace {

using testing::thrownErrno;

// Table-driven checks of the static functions of NamePolicy: a test lists names with the expected
// answer, then loops over the rows and names the failing one in the message. The checks are
// non-fatal, so one bad row does not hide those after it. Validity is asked in two ways of the
// same rows, once through the exception and once through the boolean, so the two answers cannot
// drift apart. The long names are built by repeating a piece of known width, which keeps the byte
// totals in the descriptions easy to work out.
std::string repeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Characters of several widths.
const std::string kEAcute = "\xc3\xa9";         // é composed: 2 bytes, 1 grapheme
const std::string kEDecomposed = "e\xcc\x81";   // e + combining acute: 3 bytes, 1 grapheme
const std::string kHangul = "\xed\x95\x9c";     // 3 bytes
const std::string kEmoji = "\xf0\x9f\x98\x80";  // 4 bytes
// Three 4-byte emoji and two 3-byte joiners (U+200D): 12 + 6 = 18 bytes.
const std::string kFamily =                     // 3 emoji joined: 18 bytes, 1 grapheme
    "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";

// The description goes into the failure message in place of the name, which may hold NUL, control
// characters or broken UTF-8.
struct NameCase {
  std::string description;
  std::string name;
  int expected;  // 0 for a valid name
};

TEST(NamePolicyTest, ValidateAndIsValidRefuseWhatNoItemMayBeCalled) {
  // Where a name breaks two rules, EINVAL wins over ENAMETOOLONG: 300 letters and a slash are 301
  // bytes, yet the row expects EINVAL. The explicit length in the row "a\0b" matters, because a
  // string made from the bare literal would stop at the NUL and test the valid name "a".
  const std::vector<NameCase> cases = {
      {"empty", "", EINVAL},
      {"dot", ".", EINVAL},
      {"dot dot", "..", EINVAL},
      {"slash alone", "/", EINVAL},
      {"slash inside", "a/b", EINVAL},
      {"NUL inside", std::string("a\0b", 3), EINVAL},
      {"NUL alone", std::string(1, '\0'), EINVAL},
      {"stray continuation byte", "a\x80", EINVAL},
      {"truncated sequence", "caf\xc3", EINVAL},
      {"overlong slash", "\xc0\xaf", EINVAL},
      {"surrogate", "\xed\xa0\x80", EINVAL},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", EINVAL},
      {"Latin-1 byte", "caf\xe9", EINVAL},
      {"long and with a slash", repeated("a", 300) + "/", EINVAL},
      {"long and not UTF-8", repeated("\xff", 300), EINVAL},
      // Valid: nothing else is refused.
      {"three dots", "...", 0},
      {"dot and space", ". ", 0},
      {"spaces around", " a ", 0},
      {"control characters", "a\tb\x01\r", 0},
      {"composed", "caf" + kEAcute, 0},
      {"decomposed", "caf" + kEDecomposed, 0},
      // The byte bound.
      {"255 ASCII bytes", repeated("a", 255), 0},
      {"256 ASCII bytes", repeated("a", 256), ENAMETOOLONG},
      {"85 three-byte characters, 255 bytes", repeated(kHangul, 85), 0},
      {"86 three-byte characters, 258 bytes", repeated(kHangul, 86), ENAMETOOLONG},
      {"100 three-byte characters, 300 bytes", repeated(kHangul, 100), ENAMETOOLONG},
      {"63 emoji and 3 bytes, 255 bytes", repeated(kEmoji, 63) + "abc", 0},
      {"64 emoji, 256 bytes", repeated(kEmoji, 64), ENAMETOOLONG},
      {"127 composed, 254 bytes", repeated(kEAcute, 127) + "a", 0},
      {"128 composed, 256 bytes", repeated(kEAcute, 128), ENAMETOOLONG},
      // The grapheme bound: the bytes are counted as passed, never after composition, and a
      // cluster of many bytes counts as one character but all of its bytes.
      {"85 decomposed, 255 bytes", repeated(kEDecomposed, 85), 0},
      {"127 decomposed: 127 graphemes, 381 bytes", repeated(kEDecomposed, 127), ENAMETOOLONG},
      {"14 joined families: 14 graphemes, 252 bytes", repeated(kFamily, 14), 0},
      {"15 joined families: 15 graphemes, 270 bytes", repeated(kFamily, 15), ENAMETOOLONG},
      {"255 graphemes each with a combining mark", repeated(kEDecomposed, 255), ENAMETOOLONG},
      {"256 graphemes", repeated("a", 256), ENAMETOOLONG},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(thrownErrno([&] { NamePolicy::validate(c.name); }), c.expected) << c.description;
    // The boolean must agree with the error number for both kinds of refusal, EINVAL and
    // ENAMETOOLONG.
    EXPECT_EQ(NamePolicy::isValid(c.name), c.expected == 0) << c.description;
  }
}

struct FlagCase {
  std::string name;
  bool expected;
};

// Letter case is ignored, but the whole name has to match: a trailing space or an added ".txt"
// makes it an ordinary name. A name that is not UTF-8 gives false and does not throw.
TEST(NamePolicyTest, ReservedNamesMatchByKey) {
  const std::vector<FlagCase> cases = {
      {".Trashes", true},        {".trashes", true},
      {".TRASHES", true},        {".Spotlight-V100", true},
      {".spotlight-v100", true}, {".fseventsd", true},
      {".FSEventsD", true},      {".DocumentRevisions-V100", true},
      {".Trash", false},         {"Trashes", false},
      {".Trashes ", false},      {".Trashes.txt", false},
      {".DS_Store", false},      {"\xff.Trashes", false},
  };
  for (const FlagCase& c : cases) EXPECT_EQ(NamePolicy::isReserved(c.name), c.expected) << c.name;
}

TEST(NamePolicyTest, LocalOnlyNamesMatchByKeyAndPrefixesByBytes) {
  // The two kinds of match differ on the same sort of input. ".DS_STORE" matches because whole
  // names ignore case, while ".~LOCK." fails because prefixes do not. "._\xff" matches on its
  // first two bytes although the name is not UTF-8, while "\xff" alone matches nothing.
  const std::vector<FlagCase> cases = {
      {".DS_Store", true},
      {".ds_store", true},
      {".DS_STORE", true},
      {".localized", true},
      {"Icon\r", true},
      {"ICON\r", true},
      {"Icon", false},
      {"Icon\n", false},
      {"Icon\r\r", false},
      {".TemporaryItems", true},
      {".VolumeIcon.icns", true},
      {".metadata_never_index", true},
      {".apdisk", true},
      // The Kelvin sign composes to "K", so this is ".apdisk" by key.
      {".apdis\xe2\x84\xaa", true},
      {"._drive-refresh", true},
      {".DS_Store.txt", false},
      {"a.DS_Store", false},
      // Prefixes, case-sensitive, on the bytes as passed.
      {"._", true},
      {"._anything", true},
      {"._\xff", true},
      {"~$", true},
      {"~$Report.docx", true},
      {".~lock.notes.odt#", true},
      {".~LOCK.notes.odt#", false},
      {"~", false},
      {"_.x", false},
      {"\xff", false},
  };
  for (const FlagCase& c : cases) {
    EXPECT_EQ(NamePolicy::isLocalOnly(c.name), c.expected) << c.name;
  }
}

TEST(NamePolicyTest, MimeTypesComeFromTheExtension) {
  // The last dot decides, so "backup.tar.gz" is gzip, and letter case is ignored. A leading dot
  // starts no extension: ".bashrc" has no type, but ".hidden.md" has one from its second dot.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"notes.txt", "text/plain"},
      {"REPORT.PDF", "application/pdf"},
      {"photo.JpEg", "image/jpeg"},
      {"backup.tar.gz", "application/gzip"},
      {"caf" + kEAcute + ".json", "application/json"},
      {".hidden.md", "text/markdown"},
      {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"clip.mov", "video/quicktime"},
      {"noextension", std::nullopt},
      {".bashrc", std::nullopt},
      {"trailing.", std::nullopt},
      {"file.unknownextension", std::nullopt},
      {"file.txt\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    // Compares optionals, so a row with nullopt passes only when no type is returned; an empty
    // string would fail it.
    EXPECT_EQ(NamePolicy::mimeType(name), expected) << name;
  }
}

}  // namespace
}  // namespace varnel
