// Varnel/platform/base/hasher.h
//
// A hasher that feeds values one after another into one hash, so that value types can hash field by
// field in declaration order.

#ifndef VARNEL_PLATFORM_BASE_HASHER_H_
#define VARNEL_PLATFORM_BASE_HASHER_H_

#include <cstddef>
#include <functional>

namespace varnel {

class Hasher final {
 public:
  // Mixes the standard hash of `value` into the state.
  template <typename T>
  Hasher& combine(const T& value) {
    return combineHash(std::hash<T>{}(value));
  }

  // Mixes an already computed hash into the state.
  Hasher& combineHash(std::size_t hash) {
    state_ ^= hash + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2);
    return *this;
  }

  std::size_t finalize() const { return state_; }

 private:
  std::size_t state_ = 0;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_HASHER_H_
