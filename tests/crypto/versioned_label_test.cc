/*
 * Pins the text of the labels that keep one cryptographic purpose apart from another: a fixed
 * prefix with a version, then a lower-case word for the purpose.
 */
#include "Varnel/crypto/versioned_label.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace varnel {
namespace {

TEST(VersionedLabel, IsThePrefixFollowedByThePurposeWord) {
  EXPECT_EQ(toString(versionedLabel("file-key").bytes()), "quillbox-v1:file-key");
  EXPECT_EQ(toString(versionedLabel(Seal::rawValue(Seal::Label::deviceGrant)).bytes()),
            "quillbox-v1:device-grant");
}

TEST(VersionedLabel, EveryPurposeWordIsLowerCaseAsciiAndDistinct) {
  std::set<std::string_view> words;
  for (Seal::Label label : Seal::allCases) words.insert(Seal::rawValue(label));
  for (std::string_view word : PurposeWord::all) words.insert(word);
  // The set drops duplicates, so the sizes match only when no word appears twice, neither within
  // one list nor across both.
  EXPECT_EQ(words.size(), Seal::allCases.size() + PurposeWord::all.size());
  for (std::string_view word : words) {
    EXPECT_FALSE(word.empty());
    for (char c : word) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << word;
  }
}

TEST(SealLabel, IsMadeOnlyFromItsExactRawValue) {
  for (Seal::Label label : Seal::allCases) {
    EXPECT_EQ(Seal::labelFromRawValue(Seal::rawValue(label)), label);
  }
  EXPECT_EQ(Seal::rawValue(Seal::allCases.front()), "file-key");
  EXPECT_EQ(Seal::rawValue(Seal::allCases.back()), "share-item");
  // Nothing is trimmed, case-folded or completed: a near miss gives no label.
  for (const char* text : {"File-Key", "file-key ", "", "content", "filekey"}) {
    EXPECT_FALSE(Seal::labelFromRawValue(text)) << text;
  }
}

}  // namespace
}  // namespace varnel
