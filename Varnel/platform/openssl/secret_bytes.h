// Varnel/platform/openssl/secret_bytes.h
//
// Key storage in memory: a byte string whose storage is wiped (`OPENSSL_cleanse`) whenever it is
// released, including the old storage left behind when the string grows. Keys, shared secrets and
// derived key material are held in `SecretBytes`.

#ifndef VARNEL_PLATFORM_OPENSSL_SECRET_BYTES_H_
#define VARNEL_PLATFORM_OPENSSL_SECRET_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Varnel/platform/base/bytes.h"

namespace varnel {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not remove.
void cleanseMemory(void* data, std::size_t size) noexcept;

// A standard allocator that wipes every block before giving it back.
template <typename T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() noexcept = default;
  template <typename U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    cleanseMemory(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }

  template <typename U>
  friend bool operator==(const CleansingAllocator&, const CleansingAllocator<U>&) noexcept {
    return true;
  }
};

// An owned byte string that is wiped when released. Copyable and movable like `Bytes`.
using SecretBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

// Copies `bytes` into secret storage.
inline SecretBytes toSecret(ByteView bytes) { return SecretBytes(bytes.begin(), bytes.end()); }

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OPENSSL_SECRET_BYTES_H_
