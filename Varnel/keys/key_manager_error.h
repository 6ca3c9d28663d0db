// Varnel/keys/key_manager_error.h
//
// The key manager's own refusals, each with the one message a user sees. Every other failure of
// a key-manager operation (the API client's, the key store's, the crypto formats') is passed on
// as it was raised.

#ifndef VARNEL_KEYS_KEY_MANAGER_ERROR_H_
#define VARNEL_KEYS_KEY_MANAGER_ERROR_H_

#include <cstddef>
#include <exception>
#include <functional>

namespace varnel {

// A plain value: copyable, comparable and hashable by case.
class KeyManagerError final : public std::exception {
 public:
  // The cases, in declaration order; the pairing cases belong to device pairing.
  enum class Kind {
    notSetUp,            // the account has no key bundle
    locked,              // this device holds no account keys
    invalidRecoveryKey,  // the text is not a recovery key
    wrongRecoveryKey,    // the recovery key does not open this account's recovery wrap
    ownerProofMismatch,  // the keys received do not match the account's owner-proof hash
    keysChanged,         // the server refused the owner proof; the local keys are kept
    pairingDenied,
    pairingExpired,
    pairingInvalid,
    keysHeld,  // set-up on a device that holds account keys; nothing was changed
  };

  explicit KeyManagerError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }

  // The user-facing message of the case, for example "Encryption isn't set up for this
  // account." for notSetUp.
  const char* what() const noexcept override;

  friend bool operator==(const KeyManagerError& a, const KeyManagerError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace varnel

template <>
struct std::hash<varnel::KeyManagerError> {
  std::size_t operator()(const varnel::KeyManagerError& error) const noexcept {
    return std::hash<int>{}(static_cast<int>(error.kind()));
  }
};

#endif  // VARNEL_KEYS_KEY_MANAGER_ERROR_H_
