// Varnel/cache/chunk_key.h
//
// The identity of one cached plaintext chunk: a file version and the chunk's index within it.

#ifndef VARNEL_CACHE_CHUNK_KEY_H_
#define VARNEL_CACHE_CHUNK_KEY_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace varnel {

// A plain value: copyable, equal when both fields are equal, ordered, hashable.
struct ChunkKey {
  std::string versionId;   // the server's version identifier
  std::int64_t index = 0;  // chunk number within the version, from 0

  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
  friend auto operator<=>(const ChunkKey&, const ChunkKey&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::ChunkKey> {
  std::size_t operator()(const varnel::ChunkKey& key) const noexcept;
};

#endif  // VARNEL_CACHE_CHUNK_KEY_H_
