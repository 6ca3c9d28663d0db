// Varnel/sharing/share_binding.h
//
// Ties the owner material of a link to the item the link was made for, so that any device of the
// account can tell which item a link's key may seal without taking the server's word for it. The
// owner seals keep their format (a sealed blob under the account's wrapping key, the share id as
// context; every reader of them keeps working); only their nonce, which the blob carries, is no
// longer drawn at random but made from the account's keys:
//
//   bindingKey = HKDF-SHA256(master key, empty salt, label "share-binding"), 32 bytes
//   mask       = HMAC-SHA256(bindingKey, seal label | 0x00 | share id (12 raw bytes) | plaintext)
//   nonce      = first 12 bytes of mask  XOR  ("qbb" | kind | first 8 bytes of SHA-256(subject))
//
// The subject names the item: "node:" and its server id (kind "n"), or "upload:" and the staging
// name of the upload row a link of a file that has no server node yet was made for (kind "u").
// Whoever opens the seal with the account's keys recomputes the mask and reads the marker, the
// kind and the subject's hash back.
// Only the account's keys make such a seal, and the nonce is bound into the seal's authentication,
// so the server can neither forge a binding nor move one to another item or share. The nonces stay
// as unpredictable and unique as random ones: the mask covers the plaintext (a fresh secret or
// key) and the share, and two seals that get one nonce also have one plaintext and context.
//
// Stateless and thread-safe.

#ifndef VARNEL_SHARING_SHARE_BINDING_H_
#define VARNEL_SHARING_SHARE_BINDING_H_

#include <string>
#include <string_view>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/crypto/versioned_label.h"
#include "Varnel/platform/base/bytes.h"

namespace varnel {

// The item a link was made for. A value: comparable.
class ShareSubject final {
 public:
  enum class Kind { node, upload };

  // A node the server knows, by its server id.
  static ShareSubject node(std::string_view nodeId) {
    return ShareSubject(Kind::node, "node:", nodeId);
  }
  // A file that has no server node yet, by the staging name of its upload row (a random name that
  // the row keeps through every session that replaces another).
  static ShareSubject upload(std::string_view stagingName) {
    return ShareSubject(Kind::upload, "upload:", stagingName);
  }

  Kind kind() const { return kind_; }
  // "node:<id>" or "upload:<staging name>".
  const std::string& text() const { return text_; }
  friend bool operator==(const ShareSubject&, const ShareSubject&) = default;

 private:
  ShareSubject(Kind kind, std::string_view prefix, std::string_view id)
      : kind_(kind), text_(std::string(prefix).append(id)) {}
  Kind kind_;
  std::string text_;
};

// What an owner seal says about a subject.
enum class ShareBinding {
  bound,         // made with this account's keys for that subject
  otherSubject,  // made with this account's keys for another item
  // Nothing proves or disproves the subject: the seal was made before links were bound (or by a
  // device that does not bind), or for a file while it was uploading, which has become a node
  // since (the server moves such links to the node, whose id the seal could not know).
  unbound,
};

// The 12-byte nonce of the owner seal (label `label`, the share `shareId`) of `plaintext` bound to
// `subject`. Throws E2ECryptoError::invalidInput("invalid ObjectId") for a share id that is none,
// and CryptoProviderError when the provider fails.
Bytes shareBindingNonce(const AccountKeys& keys, Seal::Label label, std::string_view shareId,
                        ByteView plaintext, const ShareSubject& subject);

// What the owner seal `sealed`, which opened to `plaintext` under `keys` (the caller has opened
// it; REQUIRES: `sealed` is at least a nonce long past its version byte), says about `subject`.
// Throws as shareBindingNonce does.
ShareBinding shareBindingOf(ByteView sealed, ByteView plaintext, const AccountKeys& keys,
                            Seal::Label label, std::string_view shareId,
                            const ShareSubject& subject);

}  // namespace varnel

#endif  // VARNEL_SHARING_SHARE_BINDING_H_
