// Varnel/keys/key_ring_error.h
//
// The key ring's one error: the account keys are not available in this process, so nothing
// encrypted can be opened or written yet. The range fetcher raises the same error when it has no
// key ring at all.

#ifndef VARNEL_KEYS_KEY_RING_ERROR_H_
#define VARNEL_KEYS_KEY_RING_ERROR_H_

#include <exception>

namespace varnel {

// A plain value: copyable, comparable.
class KeyRingError final : public std::exception {
 public:
  // The cases, in declaration order.
  enum class Kind { locked };

  // The account keys are not available in this process.
  static KeyRingError locked() { return KeyRingError(Kind::locked); }

  Kind kind() const { return kind_; }

  // The user-facing message: "This Mac doesn't have the keys for your encrypted files yet."
  const char* what() const noexcept override {
    return "This Mac doesn't have the keys for your encrypted files yet.";
  }

  friend bool operator==(const KeyRingError& a, const KeyRingError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  explicit KeyRingError(Kind kind) : kind_(kind) {}

  Kind kind_;
};

}  // namespace varnel

#endif  // VARNEL_KEYS_KEY_RING_ERROR_H_
