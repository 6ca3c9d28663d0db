/*
 * Builds the upload payload by two constructors: a memberwise one and a shorter one that delegates
 * to it, so a single initialiser list fills the fields.
 */
#include "Varnel/models/create_upload_payload.h"

#include <utility>

namespace varnel {

// By-value arguments are moved into the members, so a caller that passes temporaries pays for no
// string or vector copy. In each initialiser the outer name is the member and the inner one the
// parameter.
CreateUploadPayload::CreateUploadPayload(
    std::optional<std::string> parentId, std::optional<NodeName> name, std::int64_t size,
    std::optional<std::string> mimeType, std::optional<std::string> nodeId,
    std::optional<std::string> baseVersionId, std::optional<UploadConflictStrategy> onConflict,
    std::optional<FileEncryption> enc, std::optional<std::vector<EncryptedName>> altNames,
    std::optional<EncryptedName> conflictName, std::optional<std::string> replacesUploadId)
    : parentId(std::move(parentId)),
      name(std::move(name)),
      size(size),
      mimeType(std::move(mimeType)),
      nodeId(std::move(nodeId)),
      baseVersionId(std::move(baseVersionId)),
      onConflict(onConflict),
      enc(std::move(enc)),
      altNames(std::move(altNames)),
      conflictName(std::move(conflictName)),
      replacesUploadId(std::move(replacesUploadId)) {}

// The four trailing nullopt values stand for enc, altNames, conflictName and replacesUploadId,
// which are therefore left out of the JSON. A parentId of none is still written as null.
CreateUploadPayload::CreateUploadPayload(std::optional<std::string> parentId, std::string plainName,
                                         std::int64_t size, std::optional<std::string> mimeType,
                                         std::optional<std::string> nodeId,
                                         std::optional<std::string> baseVersionId,
                                         std::optional<UploadConflictStrategy> onConflict)
    : CreateUploadPayload(std::move(parentId), NodeName::plain(std::move(plainName)), size,
                          std::move(mimeType), std::move(nodeId), std::move(baseVersionId),
                          onConflict, std::nullopt, std::nullopt, std::nullopt, std::nullopt) {}

}  // namespace varnel
