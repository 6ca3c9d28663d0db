/*
 * Builds a label by putting the shared prefix before a purpose word, and finds the seal label
 * whose purpose word equals a given text.
 */
#include "Varnel/crypto/versioned_label.h"

namespace varnel {

VersionedLabel versionedLabel(std::string_view purposeWord) {
  std::string text(kLabelPrefix);
  text += purposeWord;
  return VersionedLabel(std::move(text));
}

std::optional<Seal::Label> Seal::labelFromRawValue(std::string_view text) {
  for (Label label : allCases) {
    if (rawValue(label) == text) return label;
  }
  return std::nullopt;
}

}  // namespace varnel
