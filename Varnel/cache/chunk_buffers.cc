// Varnel/cache/chunk_buffers.cc

#include "Varnel/cache/chunk_buffers.h"

#include <utility>

namespace varnel {

ChunkBuffers::ChunkBuffers(std::size_t idleLimit) : idle_(std::make_shared<Idle>(idleLimit)) {}

ByteBuffer ChunkBuffers::take() {
  std::lock_guard lock(idle_->mutex);
  if (idle_->buffers.empty()) return {};
  ByteBuffer buffer = std::move(idle_->buffers.back());
  idle_->buffers.pop_back();
  return buffer;
}

void ChunkBuffers::give(ByteBuffer buffer) { idle_->give(std::move(buffer)); }

void ChunkBuffers::Idle::give(ByteBuffer buffer) {
  if (buffer.capacity() == 0) return;
  std::unique_lock lock(mutex);
  if (buffers.size() >= limit) {
    lock.unlock();
    return;  // `buffer` is freed here, outside the lock
  }
  buffers.push_back(std::move(buffer));
}

std::shared_ptr<const ByteBuffer> ChunkBuffers::share(ByteBuffer buffer) {
  return std::shared_ptr<const ByteBuffer>(
      new ByteBuffer(std::move(buffer)), [idle = idle_](const ByteBuffer* shared) {
        idle->give(std::move(*const_cast<ByteBuffer*>(shared)));
        delete shared;
      });
}

void ChunkBuffers::releaseIdle() {
  std::vector<ByteBuffer> freed;
  {
    std::lock_guard lock(idle_->mutex);
    freed.swap(idle_->buffers);
  }
}

}  // namespace varnel
