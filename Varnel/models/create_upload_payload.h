// Varnel/models/create_upload_payload.h
//
// The body that creates an upload session (CreateUploadPayload) and what the server does when the
// name is taken (UploadConflictStrategy). The payload is only ever written: its name is flattened
// into the top level ("name", or "encryptedName" and "nameHmac"), "parentId" is written as null
// when absent, and every other optional field is left out when absent. Plain values; equatable and
// hashable field by field.

#ifndef VARNEL_MODELS_CREATE_UPLOAD_PAYLOAD_H_
#define VARNEL_MODELS_CREATE_UPLOAD_PAYLOAD_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Varnel/models/closed_enumeration.h"
#include "Varnel/models/coding_field.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/models/node_name.h"

namespace varnel {

enum class UploadConflictStrategy { rename, replace, fail };

template <>
struct ClosedEnumeration<UploadConflictStrategy> {
  static constexpr std::string_view name = "UploadConflictStrategy";
  static constexpr std::array<std::string_view, 3> rawValues{"rename", "replace", "fail"};
  static constexpr std::optional<UploadConflictStrategy> fallback{};
};

struct CreateUploadPayload {
  std::optional<std::string> parentId;  // the target folder
  std::optional<NodeName> name;         // the new file's name
  std::int64_t size;                    // plaintext size in bytes
  std::optional<std::string> mimeType;
  std::optional<std::string> nodeId;         // the file whose content the upload replaces
  std::optional<std::string> baseVersionId;  // the version the local change was based on
  std::optional<UploadConflictStrategy> onConflict;
  std::optional<FileEncryption> enc;                   // encryption information of the new content
  std::optional<std::vector<EncryptedName>> altNames;  // names the server may use on a conflict
  std::optional<EncryptedName> conflictName;           // the name for a conflict copy
  std::optional<std::string> replacesUploadId;         // an earlier session of the same file

  // Every field, in declaration order.
  CreateUploadPayload(std::optional<std::string> parentId, std::optional<NodeName> name,
                      std::int64_t size, std::optional<std::string> mimeType,
                      std::optional<std::string> nodeId, std::optional<std::string> baseVersionId,
                      std::optional<UploadConflictStrategy> onConflict,
                      std::optional<FileEncryption> enc,
                      std::optional<std::vector<EncryptedName>> altNames,
                      std::optional<EncryptedName> conflictName,
                      std::optional<std::string> replacesUploadId);

  // An upload with a plain name and without encryption, alternative names, conflict name or
  // replaced session.
  CreateUploadPayload(std::optional<std::string> parentId, std::string plainName, std::int64_t size,
                      std::optional<std::string> mimeType, std::optional<std::string> nodeId,
                      std::optional<std::string> baseVersionId,
                      std::optional<UploadConflictStrategy> onConflict);

  static constexpr auto codingFields() {
    return std::tuple{nullableField("parentId", &CreateUploadPayload::parentId),
                      flattenedField(&CreateUploadPayload::name),
                      requiredField("size", &CreateUploadPayload::size),
                      optionalField("mimeType", &CreateUploadPayload::mimeType),
                      optionalField("nodeId", &CreateUploadPayload::nodeId),
                      optionalField("baseVersionId", &CreateUploadPayload::baseVersionId),
                      optionalField("onConflict", &CreateUploadPayload::onConflict),
                      optionalField("enc", &CreateUploadPayload::enc),
                      optionalField("altNames", &CreateUploadPayload::altNames),
                      optionalField("conflictName", &CreateUploadPayload::conflictName),
                      optionalField("replacesUploadId", &CreateUploadPayload::replacesUploadId)};
  }
  friend bool operator==(const CreateUploadPayload&, const CreateUploadPayload&) = default;
};

}  // namespace varnel

#endif  // VARNEL_MODELS_CREATE_UPLOAD_PAYLOAD_H_
