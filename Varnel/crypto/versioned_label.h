// Varnel/crypto/versioned_label.h
//
// Every domain-separation label of the end-to-end formats, in one place: the fixed prefix, the
// purpose word of each `Seal::Label`, and the purpose words of the key derivations and hashes.
// These texts are part of every stored key, name and content: changing any of them makes all
// stored data unreadable. Labels are built only by `versionedLabel`.

#ifndef VARNEL_CRYPTO_VERSIONED_LABEL_H_
#define VARNEL_CRYPTO_VERSIONED_LABEL_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/platform/base/bytes.h"

namespace varnel {

// Names the product and version 1 of the label scheme.
inline constexpr std::string_view kLabelPrefix = "quillbox-v1:";

// The label bytes of one purpose: the prefix followed directly by the purpose word. An immutable
// value; comparable.
class VersionedLabel final {
 public:
  ByteView bytes() const { return asBytes(text_); }
  std::size_t size() const { return text_.size(); }
  friend bool operator==(const VersionedLabel&, const VersionedLabel&) = default;

 private:
  friend VersionedLabel versionedLabel(std::string_view purposeWord);
  explicit VersionedLabel(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The label of `purposeWord`: the UTF-8 prefix, then the word, nothing between.
VersionedLabel versionedLabel(std::string_view purposeWord);

namespace Seal {

// The purposes of sealed blobs, in declaration order. Compared and hashed by case.
enum class Label {
  fileKey,
  name,
  mkRecovery,
  deviceGrant,
  dropPrivate,
  shareSecret,
  share,
  dropFileKey,
  dropName,
  shareKey,
  shareItem,
};

// The eleven cases in declaration order.
inline constexpr std::array<Label, 11> allCases = {
    Label::fileKey,     Label::name,        Label::mkRecovery, Label::deviceGrant,
    Label::dropPrivate, Label::shareSecret, Label::share,      Label::dropFileKey,
    Label::dropName,    Label::shareKey,    Label::shareItem,
};

// The purpose word of each case, indexed by the case.
inline constexpr std::array<std::string_view, 11> kLabelRawValues = {
    "file-key", "name",          "mk-recovery", "device-grant", "drop-private", "share-secret",
    "share",    "drop-file-key", "drop-name",   "share-key",    "share-item",
};

// The case's purpose word (its raw value).
constexpr std::string_view rawValue(Label label) {
  return kLabelRawValues[static_cast<std::size_t>(label)];
}

// The case whose raw value is exactly `text`, or nothing.
std::optional<Label> labelFromRawValue(std::string_view text);

}  // namespace Seal

// The purpose words that are not seal labels. The name key, the device-grant key-encryption key
// and the share key derive with the seal labels `name`, `deviceGrant` and `share` instead.
namespace PurposeWord {
inline constexpr std::string_view wrapKey = "wrap-key";
inline constexpr std::string_view nameIndex = "name-index";
inline constexpr std::string_view ownerProof = "owner-proof";
inline constexpr std::string_view content = "content";
inline constexpr std::string_view pairingCommit = "pairing-commit";
inline constexpr std::string_view pairingSas = "pairing-sas";
inline constexpr std::string_view recoveryKek = "recovery-kek";
inline constexpr std::string_view recoveryChecksum = "recovery-checksum";
inline constexpr std::string_view shareAccess = "share-access";
inline constexpr std::string_view sharePassword = "share-password";
inline constexpr std::string_view dropKek = "drop-kek";
inline constexpr std::string_view shareBinding = "share-binding";

// All of the above, for checks that every word is distinct.
inline constexpr std::array<std::string_view, 12> all = {
    wrapKey,       nameIndex,  ownerProof,  recoveryKek,   recoveryChecksum, content,
    pairingCommit, pairingSas, shareAccess, sharePassword, dropKek,          shareBinding,
};
}  // namespace PurposeWord

}  // namespace varnel

#endif  // VARNEL_CRYPTO_VERSIONED_LABEL_H_
