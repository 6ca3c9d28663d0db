/*
 * Takes the file version out of a node row, giving nothing for a row that lacks either id, and
 * hashes a version over its fields.
 */
#include "Varnel/cache/remote_file.h"

#include "Varnel/store/record_hash.h"

namespace varnel {

std::optional<RemoteFile> RemoteFile::from(const NodeRecord& row) {
  if (row.type != DriveNodeType::file || !row.id || !row.versionId) return std::nullopt;
  return RemoteFile{*row.id, *row.versionId, row.size, row.enc};
}

}  // namespace varnel

std::size_t std::hash<varnel::RemoteFile>::operator()(
    const varnel::RemoteFile& file) const noexcept {
  // The flag separates plaintext content from encrypted.
  if (!file.enc) return varnel::hashRecordFields(file.id, file.versionId, file.size, false);
  return varnel::hashRecordFields(file.id, file.versionId, file.size, true, file.enc->v,
                                  file.enc->wrappedKey, file.enc->keyVersion);
}
