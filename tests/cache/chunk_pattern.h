// tests/cache/chunk_pattern.h
//
// The contents the cache tests write: each chunk's bytes follow from its version, index and size,
// so any reader can tell a right chunk from a torn or mixed-up one.

#ifndef TESTS_CACHE_CHUNK_PATTERN_H_
#define TESTS_CACHE_CHUNK_PATTERN_H_

#include <cstdint>
#include <string_view>

#include "Varnel/platform/base/bytes.h"

namespace varnel::testing {

inline Bytes chunkPattern(std::string_view versionId, std::int64_t index, std::size_t size) {
  std::uint32_t state = static_cast<std::uint32_t>(index) * 2654435761u + 17u;
  for (char c : versionId) state = state * 31u + static_cast<unsigned char>(c);
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return bytes;
}

}  // namespace varnel::testing

#endif  // TESTS_CACHE_CHUNK_PATTERN_H_
