// Varnel/keys/key_status.h
//
// Which key state this device is in, as the key manager's `status` answers it.

#ifndef VARNEL_KEYS_KEY_STATUS_H_
#define VARNEL_KEYS_KEY_STATUS_H_

#include <cstddef>
#include <functional>
#include <optional>

#include "Varnel/models/key_bundle.h"
#include "Varnel/models/model_hash.h"
#include "Varnel/platform/base/hasher.h"

namespace varnel {

// A plain value: copyable, comparable and hashable by case and payload.
class KeyStatus final {
 public:
  // The cases, in declaration order.
  enum class Kind {
    notSetUp,       // the account has no key bundle on the server
    ready,          // this device holds the account keys
    needsApproval,  // the account has keys, but this device has no usable grant
    disputed,       // this device holds the account keys, but the server's answer contradicts
                    // them: it has no bundle, or one made for another master key. The keys are
                    // kept and nothing was changed; the user decides (sign-out, reset, recovery)
  };

  static KeyStatus notSetUp() { return KeyStatus(Kind::notSetUp, std::nullopt); }
  // `state` is the bundle's state as received, or "enabled" / "disabling" from the stored flag
  // when the server cannot be reached.
  static KeyStatus ready(KeyState state) { return KeyStatus(Kind::ready, std::move(state)); }
  static KeyStatus needsApproval() { return KeyStatus(Kind::needsApproval, std::nullopt); }
  static KeyStatus disputed() { return KeyStatus(Kind::disputed, std::nullopt); }

  Kind kind() const { return kind_; }
  // The state of `ready`; none for the other cases.
  const std::optional<KeyState>& state() const { return state_; }

  friend bool operator==(const KeyStatus&, const KeyStatus&) = default;

 private:
  KeyStatus(Kind kind, std::optional<KeyState> state) : kind_(kind), state_(std::move(state)) {}

  Kind kind_;
  std::optional<KeyState> state_;
};

}  // namespace varnel

template <>
struct std::hash<varnel::KeyStatus> {
  std::size_t operator()(const varnel::KeyStatus& status) const noexcept {
    varnel::Hasher hasher;
    hasher.combine(static_cast<int>(status.kind()));
    varnel::hashInto(hasher, status.state());
    return hasher.finalize();
  }
};

#endif  // VARNEL_KEYS_KEY_STATUS_H_
