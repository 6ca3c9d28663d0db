// Varnel/keys/key_ring.h
//
// The one place in a process from which every service takes the unlocked account keys and the
// keys of individual files. A key ring reads the account keys from its key store (never writing
// to it, never talking to the server), derives the key hierarchy from them and keeps a bounded
// cache of unwrapped file keys.
//
// Loading rule: once the store has given valid keys the ring keeps them until `reset`, whatever
// happens to the store meanwhile. While the ring is locked (no usable keys), it reads the store
// again at most once every `recheckInterval` on the continuous clock, however many callers ask;
// the key manager resets the ring after every local key change, and the next call then reads the
// store at once. Errors of the store are never reported: a failing store looks like an empty one.
//
// File-key cache: keyed by a `FileEncryption`'s `wrappedKey` text exactly as received, at most
// `fileKeyCacheCapacity` entries, evicted first in first out (a hit does not move its entry).

#ifndef VARNEL_KEYS_KEY_RING_H_
#define VARNEL_KEYS_KEY_RING_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Varnel/crypto/account_keys.h"
#include "Varnel/keys/key_store.h"
#include "Varnel/keys/stored_account_keys.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/node_name.h"
#include "Varnel/platform/base/mutex.h"
#include "Varnel/platform/openssl/symmetric_key.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// A new file key and the encryption header that carries it wrapped.
struct NewFileKey {
  SymmetricKey key;
  FileEncryption encryption;
};

// What this device's key store says about the account's end-to-end encryption, together with the
// keys, taken in one step so that the two answers never disagree.
struct EndToEndState {
  // What the stored account keys say about new content and names.
  enum class Writes {
    plain,      // written in the clear: the stored flag is off, or the store holds no account
                // keys and records the account as one without encryption
    encrypted,  // written encrypted: the stored flag is on (whether the keys are usable or not,
                // and also while writes are on hold: the account still encrypts)
    unknown,    // nothing may be written: the store could not be read, or holds neither account
                // keys nor that record (keys removed under this process, or not there yet)
  };

  Writes writes = Writes::unknown;
  std::shared_ptr<const AccountKeys> keys;  // the unlocked account keys; null when none
};

// Shared by all services of a process (hold it by reference or shared_ptr); safe to call from
// any thread. One mutex guards all state. It is held only for short sections: a cache lookup or
// insertion, the refresh with the copy of the keys, and `reset`. The only call made with it held
// is the store read of a refresh. Unwrapping, sealing and name encryption run without it.
class KeyRing final {
 public:
  static constexpr std::size_t fileKeyCacheCapacity = 512;
  static constexpr std::chrono::seconds recheckInterval{5};

  // A ring in the initial state (nothing loaded, empty cache). `store` and `clock` are borrowed
  // and must outlive the ring.
  KeyRing(KeyStore& store, const Clock& clock);
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  // The 256-bit key of the file version `encryption` describes. A cached `wrappedKey` answers at
  // once, whatever the format version and lock state. Otherwise throws, in this order:
  // E2ECryptoError::unsupportedFormat unless `v` is 1 (`keyVersion` is not looked at);
  // KeyRingError::locked; E2ECryptoError::invalidInput("invalid wrappedKey") unless the text is
  // strict base64url; the errors of Seal::open; invalidInput "file key must be 32 bytes, got
  // <n>". A failure leaves the cache unchanged.
  SymmetricKey fileKey(const FileEncryption& encryption);

  // A new random 256-bit file key, wrapped under the account's wrapping key (`v` 1, `keyVersion`
  // 1). It is not cached. Throws KeyRingError::locked; CryptoProviderError.
  NewFileKey newFileKey();

  // Whether new content and names are to be written encrypted: true when the stored flag is set
  // and the keys are usable; false only on a positive fact, the stored flag off (the user turned
  // encryption off here) or, without stored keys, the store's record of an account without
  // encryption (KeyStore::loadUnencryptedAccount). Throws KeyRingError::locked in every other
  // case (keys missing, unusable or unreadable: such a write waits for the keys, never goes in
  // the clear), KeyRingError::writesOnHold when the stored keys put writes on hold
  // (StoredAccountKeys::writesOnHold): such a write is neither encrypted nor sent in the clear.
  bool encryptsWrites();

  // `name` sealed under the name key (unpadded base64url) with its name HMAC. Throws
  // KeyRingError::locked; the errors of NameCipher::encrypt and NameCipher::hmac.
  EncryptedName encryptName(std::string_view name);

  // The encrypted name when `encryptsWrites`, else the plain name unchanged (no keys needed).
  // Throws as `encryptsWrites`, and as `encryptName` when encrypting.
  NodeName encryptNameIfNeeded(std::string_view name);

  // The plain name of an encrypted name's text; none when locked or on any failure.
  std::optional<std::string> decryptName(std::string_view encryptedName);

  // `node` with a readable `name` where one can be had: an unencrypted node with a name is
  // returned unchanged; otherwise `name` becomes the decryption of `encryptedName`, or none.
  DriveNode withPlainName(DriveNode node);

  // The stored end-to-end state with the keys, under the loading rule above. Unlike
  // `encryptsWrites`, it tells a store that says "encrypted" but gives no usable keys from one
  // that holds none or cannot be read. Never throws but std::bad_alloc.
  EndToEndState endToEndState();

  // The unlocked account keys (immutable, shareable), or null when locked.
  std::shared_ptr<const AccountKeys> accountKeys();

  // What the store gave at the last read, when its keys were usable; none otherwise.
  std::optional<StoredAccountKeys> storedKeys();

  // Forgets the keys and the file-key cache; the next operation reads the store at once.
  void reset();

 private:
  // Reads the store when the loading rule says so.
  void refreshLocked() REQUIRES(mutex_);
  // Runs refreshLocked under the lock and returns the keys; throws KeyRingError::locked when none.
  std::shared_ptr<const AccountKeys> requireKeys();
  std::optional<SymmetricKey> cachedFileKey(const std::string& wrappedKey);
  void insertFileKey(const std::string& wrappedKey, const SymmetricKey& key);

  // Constant after construction.
  KeyStore& store_;
  const Clock& clock_;

  Mutex mutex_;
  // `stored` and `keys` are both present or both absent; `storedWrites_` is what the last read of
  // the store said, also when its keys were unusable; `onHold_` is the flag of usable stored keys.
  bool loaded_ GUARDED_BY(mutex_) = false;
  std::optional<Instant> checkedAt_ GUARDED_BY(mutex_);
  std::optional<StoredAccountKeys> stored_ GUARDED_BY(mutex_);
  std::shared_ptr<const AccountKeys> keys_ GUARDED_BY(mutex_);
  EndToEndState::Writes storedWrites_ GUARDED_BY(mutex_) = EndToEndState::Writes::unknown;
  bool onHold_ GUARDED_BY(mutex_) = false;
  std::unordered_map<std::string, SymmetricKey> fileKeys_ GUARDED_BY(mutex_);
  std::deque<std::string> fileKeyOrder_
      GUARDED_BY(mutex_);  // keys of fileKeys_, oldest insertion first
};

}  // namespace varnel

#endif  // VARNEL_KEYS_KEY_RING_H_
