// Varnel/keys/key_ring_error.h
//
// The errors of the key ring: the account keys are not available in this process (the range
// fetcher raises it too when it was built without a key ring and meets an encrypted file), or new
// content and names wait because the server says the account is turning encryption off and the
// user has not turned it off on this device.

#ifndef VARNEL_KEYS_KEY_RING_ERROR_H_
#define VARNEL_KEYS_KEY_RING_ERROR_H_

#include <exception>

namespace varnel {

// A plain value that can be thrown; safe to read from any thread.
class KeyRingError final : public std::exception {
 public:
  // The cases, in declaration order.
  enum class Kind { locked, writesOnHold };

  // The account keys are not available in this process.
  static KeyRingError locked() { return KeyRingError(Kind::locked); }
  // New content and names are neither encrypted nor sent in the clear until the user decides.
  static KeyRingError writesOnHold() { return KeyRingError(Kind::writesOnHold); }

  Kind kind() const noexcept { return kind_; }

  // The message shown to the user.
  const char* errorDescription() const noexcept {
    switch (kind_) {
      case Kind::locked:
        break;
      case Kind::writesOnHold:
        return "Encryption is being turned off for your account, but not on this device. New files "
               "wait until you turn encryption off on this device.";
    }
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
