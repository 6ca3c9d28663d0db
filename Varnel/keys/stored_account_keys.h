// Varnel/keys/stored_account_keys.h
//
// What a key store keeps about the unlocked account: whose keys they are, which device holds
// them, the raw master key and how new content and names are written.
//
// New content and names are written in the clear only when `encryptsWrites` is off, and only the
// user's own step on this device turns it off. When the server says that the account is turning
// encryption off but the user has not turned it off here, `writesOnHold` is set: new content and
// names wait, and are neither encrypted nor sent in the clear.

#ifndef VARNEL_KEYS_STORED_ACCOUNT_KEYS_H_
#define VARNEL_KEYS_STORED_ACCOUNT_KEYS_H_

#include <cstddef>
#include <functional>
#include <string>

#include "Varnel/crypto/encoding.h"
#include "Varnel/platform/base/hasher.h"
#include "Varnel/platform/openssl/secret_bytes.h"

namespace varnel {

// A plain value: copyable (the master key is wiped with each copy), comparable, hashable over
// all fields. Thread-compatible.
struct StoredAccountKeys {
  std::string userId;     // the signed-in user's server identifier
  std::string deviceId;   // this device's server identifier
  SecretBytes masterKey;  // the raw master key: 32 bytes when valid. Never log it.
  bool encryptsWrites{};  // new content and names are written encrypted
  bool writesOnHold{};    // new content and names wait for the user (see above)

  // Equal when all fields are; the master keys are compared in constant time.
  friend bool operator==(const StoredAccountKeys& a, const StoredAccountKeys& b) {
    return a.userId == b.userId && a.deviceId == b.deviceId &&
           constantTimeEqual(a.masterKey, b.masterKey) && a.encryptsWrites == b.encryptsWrites &&
           a.writesOnHold == b.writesOnHold;
  }
};

}  // namespace varnel

template <>
struct std::hash<varnel::StoredAccountKeys> {
  std::size_t operator()(const varnel::StoredAccountKeys& keys) const noexcept {
    varnel::Hasher hasher;
    hasher.combine(keys.userId).combine(keys.deviceId);
    hasher.combine(std::string_view(reinterpret_cast<const char*>(keys.masterKey.data()),
                                    keys.masterKey.size()));
    return hasher.combine(keys.encryptsWrites).combine(keys.writesOnHold).finalize();
  }
};

#endif  // VARNEL_KEYS_STORED_ACCOUNT_KEYS_H_
