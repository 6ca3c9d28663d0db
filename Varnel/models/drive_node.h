// Varnel/models/drive_node.h
//
// The server's record of one file or folder (DriveNode), its kind (DriveNodeType) and the
// encryption information of its content (FileEncryption). Plain values: copyable, equatable and
// hashable field by field; safe to move between threads.

#ifndef VARNEL_MODELS_DRIVE_NODE_H_
#define VARNEL_MODELS_DRIVE_NODE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "Varnel/models/closed_enumeration.h"
#include "Varnel/models/coding_field.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/platform/base/date.h"

namespace varnel {

enum class DriveNodeType { file, folder };

template <>
struct ClosedEnumeration<DriveNodeType> {
  static constexpr std::string_view name = "DriveNodeType";
  static constexpr std::array<std::string_view, 2> rawValues{"file", "folder"};
  static constexpr std::optional<DriveNodeType> fallback{};
};

// Encryption information of one version of a file's content. All fields required.
struct FileEncryption {
  std::int64_t v;           // format version of the content encryption (1)
  std::string wrappedKey;   // the file key sealed under the account's wrapping key, base64url
  std::int64_t keyVersion;  // version of the account key that wrapped the file key (1)

  static constexpr auto codingFields() {
    return std::tuple{requiredField("v", &FileEncryption::v),
                      requiredField("wrappedKey", &FileEncryption::wrappedKey),
                      requiredField("keyVersion", &FileEncryption::keyVersion)};
  }
  friend bool operator==(const FileEncryption&, const FileEncryption&) = default;
};

// The server's record of one file or folder; identified by `id`. Absent or null `size`, `seq`,
// `deleted` and `encrypted` read as 0 and false and are always written; the other optional fields
// read absent or null as none and are left out when none.
struct DriveNode {
  std::string id;
  std::optional<std::string> parentId;  // none directly in the drive's root
  DriveNodeType type;
  std::optional<std::string> name;  // none when the name exists only encrypted
  std::int64_t size;
  std::optional<std::string> mimeType;
  std::optional<std::string> versionId;
  std::optional<std::string> sha256;  // the server's content hash, kept as text
  std::int64_t seq;
  Date createdAt;
  Date updatedAt;
  std::optional<Date> trashedAt;
  bool deleted;
  bool encrypted;
  std::optional<std::string> encryptedName;  // sealed name, base64url
  std::optional<FileEncryption> enc;

  // `name` when present; otherwise "Unreadable item " followed by `id`.
  std::string displayName() const;

  // Whether the node is deleted or in the trash.
  bool isRemoved() const { return deleted || trashedAt.has_value(); }

  static constexpr auto codingFields() {
    return std::tuple{requiredField("id", &DriveNode::id),
                      optionalField("parentId", &DriveNode::parentId),
                      requiredField("type", &DriveNode::type),
                      optionalField("name", &DriveNode::name),
                      defaultedField("size", &DriveNode::size),
                      optionalField("mimeType", &DriveNode::mimeType),
                      optionalField("versionId", &DriveNode::versionId),
                      optionalField("sha256", &DriveNode::sha256),
                      defaultedField("seq", &DriveNode::seq),
                      requiredField("createdAt", &DriveNode::createdAt),
                      requiredField("updatedAt", &DriveNode::updatedAt),
                      optionalField("trashedAt", &DriveNode::trashedAt),
                      defaultedField("deleted", &DriveNode::deleted),
                      defaultedField("encrypted", &DriveNode::encrypted),
                      optionalField("encryptedName", &DriveNode::encryptedName),
                      optionalField("enc", &DriveNode::enc)};
  }
  friend bool operator==(const DriveNode&, const DriveNode&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_DRIVE_NODE_H_
