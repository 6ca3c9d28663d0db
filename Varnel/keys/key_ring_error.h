// Varnel/keys/key_ring_error.h
//
// The one error of the key ring: the account keys are not available in this process. The range
// fetcher raises it too when it was built without a key ring and meets an encrypted file.

#ifndef VARNEL_KEYS_KEY_RING_ERROR_H_
#define VARNEL_KEYS_KEY_RING_ERROR_H_

#include <exception>

namespace varnel {

// A plain value that can be thrown; safe to read from any thread.
class KeyRingError final : public std::exception {
 public:
  // The cases, in declaration order.
  enum class Kind { locked };

  // The account keys are not available in this process.
  static KeyRingError locked() { return KeyRingError(Kind::locked); }

  Kind kind() const noexcept { return kind_; }

  // The message shown to the user.
  const char* errorDescription() const noexcept {
    return "This Mac doesn't have the keys for your encrypted files yet.";
  }
  const char* what() const noexcept override { return errorDescription(); }

  friend bool operator==(const KeyRingError& a, const KeyRingError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  explicit KeyRingError(Kind kind) : kind_(kind) {}

  Kind kind_;
};

}  // namespace varnel

#endif  // VARNEL_KEYS_KEY_RING_ERROR_H_
