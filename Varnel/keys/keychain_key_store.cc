/*
 * Turns key store calls into reads and writes of JSON items in the secret store. A load goes
 * through readItem, which fetches the bytes and decodes them into an item struct, and then puts
 * any key material into self-wiping storage. A save builds the struct and hands it to writeItem,
 * which replaces the whole item. A missing item reads as none or as an empty list, while a damaged
 * one throws. The device key and its grant approver share one item, so saving either one rewrites
 * both.
 */
#include "Varnel/keys/keychain_key_store.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "Varnel/api/keychain_token_store.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/models/coding_field.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/platform/base/base64.h"

namespace varnel {
namespace {

// The JSON of the "device-key" item. The approver is written only when one is recorded, so an
// item without one reads exactly as before.
struct StoredDeviceKey {
  DeviceKey::Kind kind;
  std::string data;
  // These four are optional so that a device key with no approver still decodes. loadGrantApprover
  // needs the key and the user id together; the last two may be missing even when an approver is
  // recorded.
  std::optional<std::string> grantApproverKey;
  std::optional<std::string> grantApproverUserId;
  std::optional<std::string> grantApproverRequestId;
  std::optional<std::int64_t> grantApproverExpiresAt;

  static constexpr auto codingFields() {
    return std::tuple{
        requiredField("kind", &StoredDeviceKey::kind),
        requiredField("data", &StoredDeviceKey::data),
        optionalField("grantApproverKey", &StoredDeviceKey::grantApproverKey),
        optionalField("grantApproverUserId", &StoredDeviceKey::grantApproverUserId),
        optionalField("grantApproverRequestId", &StoredDeviceKey::grantApproverRequestId),
        optionalField("grantApproverExpiresAt", &StoredDeviceKey::grantApproverExpiresAt)};
  }
};

// The JSON of the "master-key" item. "writesOnHold" is written only when set, so an item that is
// not on hold reads exactly as before, and a reader that does not know the key keeps encrypting.
struct StoredAccountKeysItem {
  // This struct serves both as the whole "master-key" item and as one entry of "set-aside-keys",
  // so a change to its fields changes both formats.
  std::string userId;
  std::string deviceId;
  std::string masterKey;
  bool encryptsWrites;
  // Either true or absent when written by itemOf; accountKeysFrom reads absent as false.
  std::optional<bool> writesOnHold;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("userId", &StoredAccountKeysItem::userId),
                      requiredField("deviceId", &StoredAccountKeysItem::deviceId),
                      requiredField("masterKey", &StoredAccountKeysItem::masterKey),
                      requiredField("encryptsWrites", &StoredAccountKeysItem::encryptsWrites),
                      optionalField("writesOnHold", &StoredAccountKeysItem::writesOnHold)};
  }
};

// The JSON of the "set-aside-keys" item.
struct SetAsideKeysItem {
  std::vector<StoredAccountKeysItem> accounts;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("accounts", &SetAsideKeysItem::accounts)};
  }
};

// One set-up of the "pending-setups" item.
struct PendingSetUpItem {
  std::string userId;
  std::string masterKey;
  // Kept as the display text itself, not as base64, so it has to be text that the JSON encoder
  // accepts.
  std::string recoveryKey;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("userId", &PendingSetUpItem::userId),
                      requiredField("masterKey", &PendingSetUpItem::masterKey),
                      requiredField("recoveryKey", &PendingSetUpItem::recoveryKey)};
  }
};

// The JSON of the "pending-setups" item.
struct PendingSetUpsItem {
  std::vector<PendingSetUpItem> setUps;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("setUps", &PendingSetUpsItem::setUps)};
  }
};

// The JSON of the "held-accounts" item.
struct HeldAccountsItem {
  std::vector<std::string> userIds;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("userIds", &HeldAccountsItem::userIds)};
  }
};

// The JSON of the "unencrypted-account" item.
struct UnencryptedAccountItem {
  std::string userId;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("userId", &UnencryptedAccountItem::userId)};
  }
};

// Overwrites a text that held key material before it is released.
void wipe(std::string& text) { cleanseMemory(text.data(), text.size()); }

// An item's JSON text, overwritten when released, whatever happens after it was written.
struct WipedText {
  std::string text;
  ~WipedText() { wipe(text); }
};

// Reads an item's JSON. The parser's own descriptions quote the text around a fault, and the
// text is secret: the kind and path are kept, the description names the item only.
template <typename Item>
Item decodeItem(Bytes& data, std::string_view account) {
  // The raw bytes are cleansed as soon as they are copied, before parsing, so a parse that throws
  // leaves only the copy, which WipedText overwrites. The caller's buffer is therefore spent after
  // this call.
  WipedText text{toString(data)};
  cleanseMemory(data.data(), data.size());
  try {
    return APICoding::decode<Item>(text.text);
  } catch (const DecodingError& error) {
    // A new error is built instead of rethrowing the caught one, because the caught one carries
    // the parser's description.
    throw DecodingError(
        error.kind(), error.codingPath(),
        "The keychain item \"" + std::string(account) + "\" is not the JSON of its kind.");
  }
}

// Decodes one secret field of an item. `account` and `key` serve only to name the place in the
// error, which never includes the text itself. For an entry of a list, the path holds the field
// name without the entry's index.
SecretBytes decodeBase64(const std::string& text, std::string_view account, std::string_view key) {
  std::optional<Bytes> bytes = base64Decode(text, Base64Alphabet::standard, Base64Padding::padded);
  if (!bytes) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {std::string(key)},
                        "The keychain item \"" + std::string(account) + "\" holds a \"" +
                            std::string(key) + "\" that is not base64.");
  }
  // The decoder returns plain bytes, so they are cleansed once the self-wiping copy exists.
  SecretBytes secret = toSecret(*bytes);
  cleanseMemory(bytes->data(), bytes->size());
  return secret;
}

// The result is an ordinary string that does not wipe itself: a caller that encodes a secret has
// to wipe it after use. A 32-byte key gives 44 characters, the last of them "=".
std::string encodeBase64(ByteView bytes) {
  return base64Encode(bytes, Base64Alphabet::standard, Base64Padding::padded);
}

// Takes the item by mutable reference because it uses it up: the key text is wiped and the ids are
// moved out. The key is decoded first, since wiping destroys the text it comes from.
StoredAccountKeys accountKeysFrom(StoredAccountKeysItem& stored, std::string_view account) {
  SecretBytes masterKey = decodeBase64(stored.masterKey, account, "masterKey");
  wipe(stored.masterKey);
  return StoredAccountKeys{std::move(stored.userId), std::move(stored.deviceId),
                           std::move(masterKey), stored.encryptsWrites,
                           stored.writesOnHold.value_or(false)};
}

// The returned item holds the master key as plain base64 text, so the callers wipe that field
// after writing. A false writesOnHold becomes none, which leaves the key out of the JSON.
StoredAccountKeysItem itemOf(const StoredAccountKeys& keys) {
  return StoredAccountKeysItem{keys.userId, keys.deviceId, encodeBase64(keys.masterKey),
                               keys.encryptsWrites,
                               keys.writesOnHold ? std::optional<bool>(true) : std::nullopt};
}

}  // namespace

KeychainKeyStore::KeychainKeyStore(std::shared_ptr<const SecretStore> secrets, std::string service,
                                   std::optional<std::string> accessGroup)
    : secrets_(std::move(secrets)),
      service_(std::move(service)),
      accessGroup_(std::move(accessGroup)) {}

// None means that the store has no such item. An item that exists but does not decode throws, so
// callers can't mistake damage for absence.
template <typename Item>
std::optional<Item> KeychainKeyStore::readItem(const char* account) const {
  std::optional<Bytes> data = withKeychainErrors([&] { return secrets_->load(item(account)); });
  if (!data) return std::nullopt;
  return decodeItem<Item>(*data, account);
}

template <typename Item>
void KeychainKeyStore::writeItem(const char* account, const Item& value) const {
  // Encoding finishes before the store is touched, so a value that can't be encoded leaves the
  // stored item as it was. The JSON text may hold keys, hence the wiping holder.
  WipedText json{APICoding::encode(value)};
  withKeychainErrors([&] { secrets_->save(item(account), asBytes(json.text)); });
}

std::optional<DeviceKey> KeychainKeyStore::loadDeviceKey() {
  std::optional<StoredDeviceKey> stored = readItem<StoredDeviceKey>(deviceKeyAccount);
  if (!stored) return std::nullopt;
  // The approver fields of the item are ignored here; loadGrantApprover reads them on its own.
  SecretBytes persistentData = decodeBase64(stored->data, deviceKeyAccount, "data");
  wipe(stored->data);
  return DeviceKey::restore(stored->kind, persistentData);
}

void KeychainKeyStore::saveDeviceKey(const DeviceKey& key) {
  // The four empty values are the approver fields. Because the whole item is replaced, an approver
  // recorded for the previous device key goes with it.
  StoredDeviceKey stored{key.kind(), encodeBase64(key.persistentData()), {}, {}, {}, {}};
  writeItem(deviceKeyAccount, stored);
  wipe(stored.data);
}

std::optional<GrantApprover> KeychainKeyStore::loadGrantApprover() {
  std::optional<StoredDeviceKey> stored = readItem<StoredDeviceKey>(deviceKeyAccount);
  if (!stored) return std::nullopt;
  // The item also carries the device key's private data, which is not needed here, so it is wiped
  // before any of the returns or throws below.
  wipe(stored->data);
  // A key recorded before approvers were bound to a user is bound to none: it opens nothing.
  if (!stored->grantApproverKey || !stored->grantApproverUserId) return std::nullopt;
  // A public key needs no self-wiping storage, so this decodes to plain bytes instead of going
  // through decodeBase64.
  std::optional<Bytes> key =
      base64Decode(*stored->grantApproverKey, Base64Alphabet::standard, Base64Padding::padded);
  if (!key) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {"grantApproverKey"},
                        "The keychain item \"" + std::string(deviceKeyAccount) +
                            "\" holds a \"grantApproverKey\" that is not base64.");
  }
  std::optional<Date> expiresAt;
  if (stored->grantApproverExpiresAt) {
    // The stored number counts nanoseconds since 1970: 1500000000 is one and a half seconds after
    // the epoch. saveGrantApprover writes the same count.
    expiresAt = Date(std::chrono::nanoseconds(*stored->grantApproverExpiresAt));
  }
  return GrantApprover{*std::move(key), *std::move(stored->grantApproverUserId),
                       std::move(stored->grantApproverRequestId), expiresAt};
}

void KeychainKeyStore::saveGrantApprover(const std::optional<GrantApprover>& approver) {
  // Reads the item, changes only the approver fields and writes it back, so `kind` and `data` keep
  // their stored values. With no item there is no device key to bind an approver to.
  std::optional<StoredDeviceKey> stored = readItem<StoredDeviceKey>(deviceKeyAccount);
  if (!stored) return;
  // All four fields are assigned even when the new approver lacks some of them. Otherwise the
  // request id or expiry of an earlier approver would stay beside the new key.
  stored->grantApproverKey =
      approver ? std::optional<std::string>(encodeBase64(approver->publicKey)) : std::nullopt;
  stored->grantApproverUserId =
      approver ? std::optional<std::string>(approver->userId) : std::nullopt;
  stored->grantApproverRequestId = approver ? approver->requestId : std::nullopt;
  stored->grantApproverExpiresAt = std::nullopt;
  if (approver && approver->expiresAt) {
    stored->grantApproverExpiresAt = approver->expiresAt->time_since_epoch().count();
  }
  writeItem(deviceKeyAccount, *stored);
  wipe(stored->data);
}

std::optional<StoredAccountKeys> KeychainKeyStore::loadAccountKeys() {
  std::optional<StoredAccountKeysItem> stored = readItem<StoredAccountKeysItem>(masterKeyAccount);
  if (!stored) return std::nullopt;
  return accountKeysFrom(*stored, masterKeyAccount);
}

void KeychainKeyStore::saveAccountKeys(const StoredAccountKeys& keys) {
  // The record goes first: a failure between the two leaves neither, which writes nothing.
  withKeychainErrors([&] { secrets_->remove(item(unencryptedAccountAccount)); });
  StoredAccountKeysItem stored = itemOf(keys);
  // Identifiers that are not UTF-8 make the encoder throw std::invalid_argument; it names the
  // offending byte only.
  writeItem(masterKeyAccount, stored);
  wipe(stored.masterKey);
}

std::vector<StoredAccountKeys> KeychainKeyStore::loadSetAsideKeys() {
  std::optional<SetAsideKeysItem> stored = readItem<SetAsideKeysItem>(setAsideKeysAccount);
  std::vector<StoredAccountKeys> keys;
  if (!stored) return keys;
  // The stored order is kept. One entry with bad base64 makes the whole load throw, so a caller
  // never gets a shortened list that it might save back over the full one.
  for (StoredAccountKeysItem& account : stored->accounts) {
    keys.push_back(accountKeysFrom(account, setAsideKeysAccount));
  }
  return keys;
}

void KeychainKeyStore::saveSetAsideKeys(const std::vector<StoredAccountKeys>& keys) {
  // An empty list removes the item instead of storing an empty array; loading gives an empty list
  // either way.
  if (keys.empty()) {
    withKeychainErrors([&] { secrets_->remove(item(setAsideKeysAccount)); });
    return;
  }
  SetAsideKeysItem stored;
  // Entries are written as given, without merging duplicates: keeping one entry per user id is up
  // to the caller.
  for (const StoredAccountKeys& account : keys) stored.accounts.push_back(itemOf(account));
  writeItem(setAsideKeysAccount, stored);
  for (StoredAccountKeysItem& account : stored.accounts) wipe(account.masterKey);
}

std::vector<PendingSetUp> KeychainKeyStore::loadPendingSetUps() {
  std::optional<PendingSetUpsItem> stored = readItem<PendingSetUpsItem>(pendingSetUpsAccount);
  std::vector<PendingSetUp> setUps;
  if (!stored) return setUps;
  for (PendingSetUpItem& setUp : stored->setUps) {
    SecretBytes masterKey = decodeBase64(setUp.masterKey, pendingSetUpsAccount, "masterKey");
    wipe(setUp.masterKey);
    // The display text is taken byte for byte, with no base64 step, matching how savePendingSetUps
    // writes it.
    SecretBytes recoveryKey = toSecret(asBytes(setUp.recoveryKey));
    wipe(setUp.recoveryKey);
    setUps.push_back(
        PendingSetUp{std::move(setUp.userId), std::move(masterKey), std::move(recoveryKey)});
  }
  return setUps;
}

void KeychainKeyStore::savePendingSetUps(const std::vector<PendingSetUp>& setUps) {
  if (setUps.empty()) {
    withKeychainErrors([&] { secrets_->remove(item(pendingSetUpsAccount)); });
    return;
  }
  PendingSetUpsItem stored;
  for (const PendingSetUp& setUp : setUps) {
    stored.setUps.push_back(
        PendingSetUpItem{setUp.userId, encodeBase64(setUp.masterKey),
                         std::string(setUp.recoveryKey.begin(), setUp.recoveryKey.end())});
  }
  writeItem(pendingSetUpsAccount, stored);
  // Both fields are secret here: either the master key or the recovery key text would be enough to
  // expose the account.
  for (PendingSetUpItem& setUp : stored.setUps) {
    wipe(setUp.masterKey);
    wipe(setUp.recoveryKey);
  }
}

void KeychainKeyStore::deleteAccountKeys() {
  withKeychainErrors([&] { secrets_->remove(item(masterKeyAccount)); });
}

void KeychainKeyStore::deleteAll() {
  // The first failure skips the removals after it. Calling again is fine, since removing an item
  // that is already gone succeeds.
  withKeychainErrors([&] {
    secrets_->remove(item(masterKeyAccount));
    secrets_->remove(item(deviceKeyAccount));
    secrets_->remove(item(unencryptedAccountAccount));
  });
}

std::vector<std::string> KeychainKeyStore::loadAccountsOnceHeld() {
  std::optional<HeldAccountsItem> stored = readItem<HeldAccountsItem>(heldAccountsAccount);
  if (!stored) return {};
  return std::move(stored->userIds);
}

void KeychainKeyStore::saveAccountsOnceHeld(const std::vector<std::string>& userIds) {
  // Unlike the set-aside keys and pending set-ups, an empty list is stored as an item with an
  // empty array. It loads the same as a missing item.
  writeItem(heldAccountsAccount, HeldAccountsItem{userIds});
}

std::optional<std::string> KeychainKeyStore::loadUnencryptedAccount() {
  std::optional<UnencryptedAccountItem> stored =
      readItem<UnencryptedAccountItem>(unencryptedAccountAccount);
  if (!stored) return std::nullopt;
  return std::move(stored->userId);
}

void KeychainKeyStore::saveUnencryptedAccount(const std::optional<std::string>& userId) {
  // None removes the record, so a later load finds no item and answers none. The "master-key" item
  // is not touched in either case.
  if (!userId) {
    withKeychainErrors([&] { secrets_->remove(item(unencryptedAccountAccount)); });
    return;
  }
  writeItem(unencryptedAccountAccount, UnencryptedAccountItem{*userId});
}

}  // namespace varnel
