// bench/page_aligned_buffer.h
//
// The buffer that the benchmarks' read loops read into, ours and the baselines alike: its first
// byte is on a page boundary, and it is touched once before use.
//
// Where a read's destination lies matters more than any code around it. On some processors (AMD
// Zen here) the kernel copies into user memory five to six times slower when the destination lies
// 1 to 31 bytes past the source modulo 4096, and malloc puts blocks of 128 KiB and more 16 bytes
// past a page boundary: a pread at a page-aligned file offset into such a block takes the slow
// path. A ratio between two loops that read into buffers placed differently would measure the
// allocator, not the code.

#ifndef BENCH_PAGE_ALIGNED_BUFFER_H_
#define BENCH_PAGE_ALIGNED_BUFFER_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace varnel {

class PageAlignedBuffer final {
 public:
  explicit PageAlignedBuffer(std::size_t size)
      : size_(size), bytes_(static_cast<std::uint8_t*>(std::aligned_alloc(kPage, rounded(size)))) {
    if (!bytes_) throw std::bad_alloc();
    std::memset(bytes_.get(), 0, size_);
  }

  std::uint8_t* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::span<std::uint8_t> span() const noexcept { return {bytes_.get(), size_}; }

 private:
  static constexpr std::size_t kPage = 4096;
  static std::size_t rounded(std::size_t size) { return (size + kPage - 1) / kPage * kPage; }

  struct Free {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
  };

  std::size_t size_;
  std::unique_ptr<std::uint8_t, Free> bytes_;
};

}  // namespace varnel

#endif  // BENCH_PAGE_ALIGNED_BUFFER_H_
