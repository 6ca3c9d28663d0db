/*
 * Keeps a map of files in step with a list of keys ordered by use; each map entry stores its key's
 * list position.
 */
#include "Varnel/cache/open_chunk_files.h"

namespace varnel {

OpenChunkFiles::File OpenChunkFiles::find(const ChunkKey& key) {
  auto found = files_.find(key);
  if (found == files_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the stored iterator stays valid.
  uses_.splice(uses_.begin(), uses_, found->second.use);
  return found->second.file;
}

void OpenChunkFiles::insert(const ChunkKey& key, File file) {
  if (auto found = files_.find(key); found != files_.end()) {
    found->second.file = std::move(file);
    uses_.splice(uses_.begin(), uses_, found->second.use);
    return;
  }
  if (files_.size() >= capacity_ && !uses_.empty()) {
    // The map goes first: the key passed here lives in the node that `pop_back` destroys.
    files_.erase(uses_.back());
    uses_.pop_back();
  }
  uses_.push_front(key);
  files_.emplace(key, Entry{std::move(file), uses_.begin()});
}

void OpenChunkFiles::erase(const ChunkKey& key) {
  auto found = files_.find(key);
  if (found == files_.end()) return;
  // The list goes first, while the entry holding the iterator still exists.
  uses_.erase(found->second.use);
  files_.erase(found);
}

void OpenChunkFiles::clear() {
  files_.clear();
  uses_.clear();
}

}  // namespace varnel
