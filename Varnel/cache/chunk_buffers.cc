// Varnel/cache/chunk_buffers.cc

#include "Varnel/cache/chunk_buffers.h"

#include <utility>

#include "Varnel/platform/base/mutex.h"

namespace varnel {

ChunkBuffers::ChunkBuffers(std::size_t idleLimit) : idle_(std::make_shared<Idle>(idleLimit)) {}

ByteBuffer ChunkBuffers::take() {
  MutexLock lock(idle_->mutex);
  // Never waits for a buffer to come back; the caller grows the empty one itself.
  if (idle_->buffers.empty()) return {};
  ByteBuffer buffer = std::move(idle_->buffers.back());
  idle_->buffers.pop_back();
  return buffer;
}

void ChunkBuffers::give(ByteBuffer buffer) { idle_->give(std::move(buffer)); }

void ChunkBuffers::Idle::give(ByteBuffer buffer) {
  // A buffer without memory would only use up a place under the limit.
  if (buffer.capacity() == 0) return;
  MutexLock lock(mutex);
  if (buffers.size() >= limit) {
    lock.unlock();
    return;  // `buffer` is freed here, outside the lock
  }
  buffers.push_back(std::move(buffer));
}

std::shared_ptr<const ByteBuffer> ChunkBuffers::share(ByteBuffer buffer) {
  // The deleter holds its own reference to the idle list. The buffer is created non-const, which
  // makes the const_cast valid, and its memory is moved out before the emptied object is deleted.
  return std::shared_ptr<const ByteBuffer>(
      new ByteBuffer(std::move(buffer)), [idle = idle_](const ByteBuffer* shared) {
        idle->give(std::move(*const_cast<ByteBuffer*>(shared)));
        delete shared;
      });
}

void ChunkBuffers::releaseIdle(std::size_t keep) {
  // Declared outside the locked block, so the memory is freed after the mutex is released.
  std::vector<ByteBuffer> freed;
  {
    MutexLock lock(idle_->mutex);
    std::vector<ByteBuffer>& idle = idle_->buffers;
    if (idle.size() <= keep) return;
    // `take` hands out from the back, so the buffers given back last (the warmest) stay.
    const auto cut = idle.end() - static_cast<std::ptrdiff_t>(keep);
    // With 5 idle and `keep` 2, the first 3 move out.
    freed.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(cut));
    idle.erase(idle.begin(), cut);
  }
}

}  // namespace varnel
