// Varnel/cache/open_chunk_files.h
//
// The chunk files a chunk store keeps open for reads, at most a fixed number of them: a hit makes
// its file the most recently used, and a file added beyond the bound closes the least recently
// used one (once its last reader lets go of it). Finding, adding, dropping and the move to the
// front each take constant time, whatever the number of files.

#ifndef VARNEL_CACHE_OPEN_CHUNK_FILES_H_
#define VARNEL_CACHE_OPEN_CHUNK_FILES_H_

#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "Varnel/cache/chunk_key.h"
#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

// Not thread-safe: its owner guards it. Readers hold their own reference to a file while they
// read, so a file dropped or pushed out is closed only after its last read has returned.
class OpenChunkFiles final {
 public:
  using File = std::shared_ptr<const FileDescriptor>;

  // REQUIRES: `capacity` ≥ 1.
  explicit OpenChunkFiles(std::size_t capacity) : capacity_(capacity) {}

  // The open file of `key`, now the most recently used; null when it is not held.
  File find(const ChunkKey& key);

  // Holds `file` as the file of `key`, the most recently used, in place of any file it held for
  // `key`; beyond the capacity, the least recently used file is let go.
  void insert(const ChunkKey& key, File file);

  // Lets go of the file of `key`, if held.
  void erase(const ChunkKey& key);

  // Lets go of every file.
  void clear();

  std::size_t size() const noexcept { return files_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Entry {
    File file;
    std::list<ChunkKey>::iterator use;  // its place in `uses_`
  };

  const std::size_t capacity_;
  std::unordered_map<ChunkKey, Entry> files_;
  std::list<ChunkKey> uses_;  // the keys of `files_`, the most recently used first
};

}  // namespace varnel

#endif  // VARNEL_CACHE_OPEN_CHUNK_FILES_H_
