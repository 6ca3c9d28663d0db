/*
 * Hashes both fields that equality compares, so equal keys hash alike.
 */
#include "Varnel/cache/chunk_key.h"

#include "Varnel/platform/base/hasher.h"

std::size_t std::hash<varnel::ChunkKey>::operator()(const varnel::ChunkKey& key) const noexcept {
  return varnel::Hasher().combine(key.versionId).combine(key.index).finalize();
}
