// Varnel/cache/chunk_buffers.h
//
// Byte buffers of chunk size that fetches take and give back, so that each downloaded chunk is
// decrypted into memory the process already has. Fresh memory of several MiB costs the kernel a
// page fault per page on every use; a buffer kept here costs none after its first. The buffers
// never zero-fill what they grow by (ByteBuffer): a fetch overwrites it.
//
//   ChunkBuffers buffers(16);
//   ByteBuffer plain = buffers.take();           // contents unspecified; any size
//   ...
//   std::shared_ptr<const ByteBuffer> shared = buffers.share(std::move(plain));
//   buffers.give(std::move(other));
//   buffers.releaseIdle(1);                     // when nothing is being fetched

#ifndef VARNEL_CACHE_CHUNK_BUFFERS_H_
#define VARNEL_CACHE_CHUNK_BUFFERS_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Varnel/platform/base/byte_buffer.h"
#include "Varnel/platform/base/mutex.h"

namespace varnel {

// Thread-safe: any number of threads may take, give and share at once. A shared buffer may
// outlive this object; it is then freed instead of given back.
class ChunkBuffers final {
 public:
  // Keeps at most `idleLimit` buffers between uses; any more given back are freed.
  explicit ChunkBuffers(std::size_t idleLimit);

  ChunkBuffers(const ChunkBuffers&) = delete;
  ChunkBuffers& operator=(const ChunkBuffers&) = delete;

  // An idle buffer (its size and contents are whatever its last user left), or an empty one.
  ByteBuffer take();

  // Keeps `buffer` for a later `take`, or frees it when `idleLimit` buffers are idle already.
  void give(ByteBuffer buffer);

  // `buffer` as shared, read-only bytes; it is given back when the last owner lets go.
  std::shared_ptr<const ByteBuffer> share(ByteBuffer buffer);

  // Frees every idle buffer but `keep` of them (the ones given back last), so that a process that
  // stopped fetching holds little or no memory for it.
  void releaseIdle(std::size_t keep = 0);

 private:
  struct Idle {
    explicit Idle(std::size_t limit) : limit(limit) {}
    void give(ByteBuffer buffer);
    const std::size_t limit;
    Mutex mutex;
    std::vector<ByteBuffer> buffers GUARDED_BY(mutex);
  };
  // Shared with the deleters of shared buffers, which may run after this object is gone.
  const std::shared_ptr<Idle> idle_;
};

}  // namespace varnel

#endif  // VARNEL_CACHE_CHUNK_BUFFERS_H_
