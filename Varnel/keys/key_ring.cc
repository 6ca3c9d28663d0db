/*
 * Answers key requests from memory and decides when the key store is read again. Operations that
 * need the account keys first pass through refreshLocked, then copy the shared pointer under the
 * mutex and do their cryptography after releasing it, so a reset meanwhile cannot free keys still
 * in use. File keys try the cache first and reach the account keys only on a miss. Write decisions
 * rest on the stored flag as well as on the keys, so a locked ring refuses a write instead of
 * letting it go out plain.
 */
#include "Varnel/keys/key_ring.h"

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/keys/key_ring_error.h"
#include "Varnel/platform/base/mutex.h"

namespace varnel {

KeyRing::KeyRing(KeyStore& store, const Clock& clock) : store_(store), clock_(clock) {}

void KeyRing::refreshLocked() {
  if (loaded_) {
    if (keys_) return;
    // With a locked read at second 10, calls before second 15 get that same answer; the first one
    // at 15 or later reads again.
    if (checkedAt_ && clock_.monotonicNow() - *checkedAt_ < recheckInterval) return;
  }
  // Set before the read, so a read that fails or finds nothing starts the interval too.
  loaded_ = true;
  checkedAt_ = clock_.monotonicNow();
  stored_.reset();
  keys_.reset();
  // A failing store, no stored keys and an unusable master key all leave the ring locked until
  // the next read.
  storedWrites_ = EndToEndState::Writes::unknown;
  onHold_ = false;
  std::optional<StoredAccountKeys> stored;
  try {
    stored = store_.loadAccountKeys();
    // No keys is no reason to write in the clear: only the record of an account without
    // encryption is. Keys removed under a running process leave it locked.
    if (!stored) {
      if (store_.loadUnencryptedAccount()) storedWrites_ = EndToEndState::Writes::plain;
      return;
    }
  } catch (const std::exception&) {
    return;
  }
  // The flag counts even when the master key is unusable: the account still encrypts.
  storedWrites_ =
      stored->encryptsWrites ? EndToEndState::Writes::encrypted : EndToEndState::Writes::plain;
  try {
    // The constructor may throw, so the hold flag and the stored record are taken over only after
    // it succeeds; the write flag set above stays either way.
    keys_ = std::make_shared<const AccountKeys>(SymmetricKey(stored->masterKey));
    onHold_ = stored->writesOnHold;
    stored_ = std::move(stored);
  } catch (const std::exception&) {
    keys_.reset();
  }
}

EndToEndState KeyRing::endToEndState() {
  MutexLock lock(mutex_);
  refreshLocked();
  return EndToEndState{storedWrites_, keys_};
}

std::shared_ptr<const AccountKeys> KeyRing::accountKeys() {
  MutexLock lock(mutex_);
  refreshLocked();
  return keys_;
}

std::optional<StoredAccountKeys> KeyRing::storedKeys() {
  MutexLock lock(mutex_);
  refreshLocked();
  return stored_;
}

// Takes the mutex through accountKeys, so it is called without holding it.
std::shared_ptr<const AccountKeys> KeyRing::requireKeys() {
  std::shared_ptr<const AccountKeys> keys = accountKeys();
  if (!keys) throw KeyRingError::locked();
  return keys;
}

std::optional<SymmetricKey> KeyRing::cachedFileKey(const std::string& wrappedKey) {
  MutexLock lock(mutex_);
  auto entry = fileKeys_.find(wrappedKey);
  if (entry == fileKeys_.end()) return std::nullopt;
  return entry->second;
}

void KeyRing::insertFileKey(const std::string& wrappedKey, const SymmetricKey& key) {
  MutexLock lock(mutex_);
  // Another thread may have unwrapped the same key meanwhile; its entry keeps its place.
  if (!fileKeys_.try_emplace(wrappedKey, key).second) return;
  // Reached only for a new entry, so the queue names each cached text once. The 513th insertion
  // drops the oldest and leaves 512.
  fileKeyOrder_.push_back(wrappedKey);
  if (fileKeyOrder_.size() > fileKeyCacheCapacity) {
    fileKeys_.erase(fileKeyOrder_.front());
    fileKeyOrder_.pop_front();
  }
}

SymmetricKey KeyRing::fileKey(const FileEncryption& encryption) {
  if (std::optional<SymmetricKey> cached = cachedFileKey(encryption.wrappedKey)) {
    return *std::move(cached);
  }
  if (encryption.v != 1) throw E2ECryptoError::unsupportedFormat();
  std::shared_ptr<const AccountKeys> keys = requireKeys();
  std::optional<Bytes> wrapped = base64URLDecode(encryption.wrappedKey);
  if (!wrapped) throw E2ECryptoError::invalidInput("invalid wrappedKey");
  SymmetricKey key = keys->unwrapFileKey(*wrapped);
  insertFileKey(encryption.wrappedKey, key);
  return key;
}

NewFileKey KeyRing::newFileKey() {
  std::shared_ptr<const AccountKeys> keys = requireKeys();
  SymmetricKey key = AccountKeys::newFileKey();
  FileEncryption encryption{1, base64URLEncode(keys->wrapFileKey(key)), 1};
  return NewFileKey{std::move(key), std::move(encryption)};
}

bool KeyRing::encryptsWrites() {
  bool onHold = false;
  // Flag, keys and hold are copied under one lock, so the decision below cannot mix two reads of
  // the store.
  EndToEndState state;
  {
    MutexLock lock(mutex_);
    refreshLocked();
    state = EndToEndState{storedWrites_, keys_};
    onHold = onHold_;
  }
  switch (state.writes) {
    case EndToEndState::Writes::plain:
      return false;
    case EndToEndState::Writes::encrypted:
      if (!state.keys) break;
      // A write on hold goes neither encrypted nor in the clear.
      if (onHold) throw KeyRingError::writesOnHold();
      return true;
    case EndToEndState::Writes::unknown:
      break;
  }
  throw KeyRingError::locked();
}

EncryptedName KeyRing::encryptName(std::string_view name) {
  // One copy of the keys serves both the sealed name and its HMAC, even if the ring is reset in
  // between.
  std::shared_ptr<const AccountKeys> keys = requireKeys();
  return EncryptedName{base64URLEncode(keys->encryptName(name)), keys->nameHmac(name)};
}

NodeName KeyRing::encryptNameIfNeeded(std::string_view name) {
  // The ring is consulted twice here; if it loses its keys in between, encryptName throws and the
  // plain name is not used.
  if (encryptsWrites()) return NodeName::encrypted(encryptName(name));
  return NodeName::plain(std::string(name));
}

std::optional<std::string> KeyRing::decryptName(std::string_view encryptedName) {
  std::shared_ptr<const AccountKeys> keys = accountKeys();
  if (!keys) return std::nullopt;
  std::optional<Bytes> sealed = base64URLDecode(encryptedName);
  if (!sealed) return std::nullopt;
  try {
    return keys->decryptName(*sealed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

DriveNode KeyRing::withPlainName(DriveNode node) {
  if (!node.encrypted && node.name) return node;
  // An encrypted node loses whatever name it came with when decryption gives none, for example
  // while the ring is locked.
  node.name = node.encryptedName ? decryptName(*node.encryptedName) : std::nullopt;
  return node;
}

void KeyRing::reset() {
  MutexLock lock(mutex_);
  loaded_ = false;
  checkedAt_.reset();
  stored_.reset();
  keys_.reset();
  storedWrites_ = EndToEndState::Writes::unknown;
  onHold_ = false;
  // A cache hit in fileKey skips the account keys, so entries left here would still be served
  // after the keys are forgotten.
  fileKeys_.clear();
  fileKeyOrder_.clear();
}

}  // namespace varnel
