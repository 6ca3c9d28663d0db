#include "Varnel/keys/keychain_key_store.h"

#include <optional>
#include <string_view>
#include <tuple>

#include "Varnel/api/keychain_token_store.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/models/coding_field.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/platform/base/base64.h"

namespace varnel {
namespace {

// The JSON of the "device-key" item. "grantApproverKey" is written only when one is recorded, so
// an item without one reads exactly as before.
struct StoredDeviceKey {
  DeviceKey::Kind kind;
  std::string data;
  std::optional<std::string> grantApproverKey;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("kind", &StoredDeviceKey::kind),
                      requiredField("data", &StoredDeviceKey::data),
                      optionalField("grantApproverKey", &StoredDeviceKey::grantApproverKey)};
  }
};

// The JSON of the "master-key" item. "writesOnHold" is written only when set, so an item that is
// not on hold reads exactly as before, and a reader that does not know the key keeps encrypting.
struct StoredAccountKeysItem {
  std::string userId;
  std::string deviceId;
  std::string masterKey;
  bool encryptsWrites;
  std::optional<bool> writesOnHold;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("userId", &StoredAccountKeysItem::userId),
                      requiredField("deviceId", &StoredAccountKeysItem::deviceId),
                      requiredField("masterKey", &StoredAccountKeysItem::masterKey),
                      requiredField("encryptsWrites", &StoredAccountKeysItem::encryptsWrites),
                      optionalField("writesOnHold", &StoredAccountKeysItem::writesOnHold)};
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
  WipedText text{toString(data)};
  cleanseMemory(data.data(), data.size());
  try {
    return APICoding::decode<Item>(text.text);
  } catch (const DecodingError& error) {
    throw DecodingError(
        error.kind(), error.codingPath(),
        "The keychain item \"" + std::string(account) + "\" is not the JSON of its kind.");
  }
}

SecretBytes decodeBase64(const std::string& text, std::string_view account, std::string_view key) {
  std::optional<Bytes> bytes = base64Decode(text, Base64Alphabet::standard, Base64Padding::padded);
  if (!bytes) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {std::string(key)},
                        "The keychain item \"" + std::string(account) + "\" holds a \"" +
                            std::string(key) + "\" that is not base64.");
  }
  SecretBytes secret = toSecret(*bytes);
  cleanseMemory(bytes->data(), bytes->size());
  return secret;
}

std::string encodeBase64(ByteView bytes) {
  return base64Encode(bytes, Base64Alphabet::standard, Base64Padding::padded);
}

}  // namespace

KeychainKeyStore::KeychainKeyStore(std::shared_ptr<const SecretStore> secrets, std::string service,
                                   std::optional<std::string> accessGroup)
    : secrets_(std::move(secrets)),
      service_(std::move(service)),
      accessGroup_(std::move(accessGroup)) {}

template <typename Item>
std::optional<Item> KeychainKeyStore::readItem(const char* account) const {
  std::optional<Bytes> data = withKeychainErrors([&] { return secrets_->load(item(account)); });
  if (!data) return std::nullopt;
  return decodeItem<Item>(*data, account);
}

template <typename Item>
void KeychainKeyStore::writeItem(const char* account, const Item& value) const {
  WipedText json{APICoding::encode(value)};
  withKeychainErrors([&] { secrets_->save(item(account), asBytes(json.text)); });
}

std::optional<DeviceKey> KeychainKeyStore::loadDeviceKey() {
  std::optional<StoredDeviceKey> stored = readItem<StoredDeviceKey>(deviceKeyAccount);
  if (!stored) return std::nullopt;
  SecretBytes persistentData = decodeBase64(stored->data, deviceKeyAccount, "data");
  wipe(stored->data);
  return DeviceKey::restore(stored->kind, persistentData);
}

void KeychainKeyStore::saveDeviceKey(const DeviceKey& key) {
  StoredDeviceKey stored{key.kind(), encodeBase64(key.persistentData()), std::nullopt};
  writeItem(deviceKeyAccount, stored);
  wipe(stored.data);
}

std::optional<Bytes> KeychainKeyStore::loadGrantApproverKey() {
  std::optional<StoredDeviceKey> stored = readItem<StoredDeviceKey>(deviceKeyAccount);
  if (!stored) return std::nullopt;
  wipe(stored->data);
  if (!stored->grantApproverKey) return std::nullopt;
  std::optional<Bytes> key =
      base64Decode(*stored->grantApproverKey, Base64Alphabet::standard, Base64Padding::padded);
  if (!key) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {"grantApproverKey"},
                        "The keychain item \"" + std::string(deviceKeyAccount) +
                            "\" holds a \"grantApproverKey\" that is not base64.");
  }
  return key;
}

void KeychainKeyStore::saveGrantApproverKey(const std::optional<Bytes>& approverKey) {
  std::optional<StoredDeviceKey> stored = readItem<StoredDeviceKey>(deviceKeyAccount);
  if (!stored) return;
  stored->grantApproverKey =
      approverKey ? std::optional<std::string>(encodeBase64(*approverKey)) : std::nullopt;
  writeItem(deviceKeyAccount, *stored);
  wipe(stored->data);
}

std::optional<StoredAccountKeys> KeychainKeyStore::loadAccountKeys() {
  std::optional<StoredAccountKeysItem> stored = readItem<StoredAccountKeysItem>(masterKeyAccount);
  if (!stored) return std::nullopt;
  SecretBytes masterKey = decodeBase64(stored->masterKey, masterKeyAccount, "masterKey");
  wipe(stored->masterKey);
  return StoredAccountKeys{std::move(stored->userId), std::move(stored->deviceId),
                           std::move(masterKey), stored->encryptsWrites,
                           stored->writesOnHold.value_or(false)};
}

void KeychainKeyStore::saveAccountKeys(const StoredAccountKeys& keys) {
  // The record goes first: a failure between the two leaves neither, which writes nothing.
  withKeychainErrors([&] { secrets_->remove(item(unencryptedAccountAccount)); });
  StoredAccountKeysItem stored{keys.userId, keys.deviceId, encodeBase64(keys.masterKey),
                               keys.encryptsWrites,
                               keys.writesOnHold ? std::optional<bool>(true) : std::nullopt};
  // Identifiers that are not UTF-8 make the encoder throw std::invalid_argument; it names the
  // offending byte only.
  writeItem(masterKeyAccount, stored);
  wipe(stored.masterKey);
}

void KeychainKeyStore::deleteAccountKeys() {
  withKeychainErrors([&] { secrets_->remove(item(masterKeyAccount)); });
}

void KeychainKeyStore::deleteAll() {
  withKeychainErrors([&] {
    secrets_->remove(item(masterKeyAccount));
    secrets_->remove(item(deviceKeyAccount));
    secrets_->remove(item(unencryptedAccountAccount));
  });
}

std::optional<std::string> KeychainKeyStore::loadUnencryptedAccount() {
  std::optional<UnencryptedAccountItem> stored =
      readItem<UnencryptedAccountItem>(unencryptedAccountAccount);
  if (!stored) return std::nullopt;
  return std::move(stored->userId);
}

void KeychainKeyStore::saveUnencryptedAccount(const std::optional<std::string>& userId) {
  if (!userId) {
    withKeychainErrors([&] { secrets_->remove(item(unencryptedAccountAccount)); });
    return;
  }
  writeItem(unencryptedAccountAccount, UnencryptedAccountItem{*userId});
}

}  // namespace varnel
