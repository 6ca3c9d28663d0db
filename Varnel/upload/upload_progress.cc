/*
 * Hashes a progress value over the same fields its equality compares, the state by its kind and
 * message, so that equal values hash alike.
 */
#include "Varnel/upload/upload_progress.h"

#include "Varnel/platform/base/hasher.h"

std::size_t std::hash<varnel::UploadProgress>::operator()(
    const varnel::UploadProgress& progress) const noexcept {
  varnel::Hasher hasher;
  hasher.combine(progress.uploadID)
      .combine(progress.nodeInode)
      .combine(progress.name)
      .combine(progress.bytesSent)
      .combine(progress.totalBytes)
      .combine(static_cast<int>(progress.state.kind()))
      .combine(progress.state.message());
  return hasher.finalize();
}
