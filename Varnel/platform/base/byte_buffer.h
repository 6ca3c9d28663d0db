// Varnel/platform/base/byte_buffer.h
//
// A scratch byte buffer: a growable string of bytes like `Bytes`, except that growing it leaves the
// new bytes uninitialised. For buffers whose bytes are about to be overwritten (received bodies,
// decrypted chunks of several MiB), where zero-filling them first would cost as much as writing
// them.
//
//   ByteBuffer plain;
//   plain.resize(4 << 20);                  // no zero-fill: the bytes are unspecified
//   std::size_t length = cipher.decryptRangeInto(stored, index, 4 << 20, plain);
//   ByteView chunk(plain.data(), length);

#ifndef VARNEL_PLATFORM_BASE_BYTE_BUFFER_H_
#define VARNEL_PLATFORM_BASE_BYTE_BUFFER_H_

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnel {

// std::allocator, except that construction without arguments default-initialises: for bytes,
// that leaves them as they are.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// A byte string whose `resize` (and the count constructor) leaves new bytes uninitialised. Views
// as `ByteView` like `Bytes`; a plain value otherwise (copyable, comparable).
using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_BYTE_BUFFER_H_
