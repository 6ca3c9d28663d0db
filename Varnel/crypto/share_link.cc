/*
 * Derives the keys of a share from its link secret and optional password, and turns payloads, link
 * secrets and share keys into sealed blobs and back. Sealing checks or encodes the plaintext,
 * passes it to sealBound, which ties it to an object identifier, and ends in Seal::seal. Opening
 * runs the other way and validates the plaintext only after it has been authenticated. Each seal
 * operation has a short form that draws a random nonce and hands over to the form that takes one.
 */
#include "Varnel/crypto/share_link.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/seal.h"
#include "Varnel/crypto/versioned_label.h"
#include "Varnel/platform/icu/unicode.h"
#include "Varnel/platform/openssl/crypto_provider_error.h"
#include "Varnel/platform/openssl/key_derivation.h"
#include "Varnel/platform/openssl/secure_random.h"
#include "Varnel/platform/openssl/sha256.h"

namespace varnel::ShareLink {
namespace {

// 16 bytes are 128 bits; at 6 bits a character that takes 22 characters, since 21 would carry only
// 126.
constexpr std::size_t kFragmentLength = 22;

E2ECryptoError invalidPayload() { return E2ECryptoError::invalidInput("invalid share payload"); }

// The purpose word is the only input that differs between outputs from the same key material, so
// each word must stay unique to its use.
SecretBytes derive(ByteView keyMaterial, std::string_view purposeWord) {
  return hkdfSha256(keyMaterial, {}, versionedLabel(purposeWord).bytes(), keyLength);
}

// A null becomes an absent key. A member that is missing altogether does not get this far, because
// decodePayload refuses it first.
std::optional<SymmetricKey> decodeFileKey(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw invalidPayload();
  std::optional<Bytes> bytes = base64URLDecode(value.get_ref<const std::string&>());
  if (!bytes) throw invalidPayload();
  return SymmetricKey(requireLength(*bytes, keyLength, "file key"));
}

// Seals and opens bound to an object identifier, which is checked before the cryptography.
Bytes sealBound(ByteView plaintext, const SymmetricKey& key, Seal::Label label, std::string_view id,
                ByteView nonce) {
  Bytes context = objectIdBytes(id);
  return Seal::seal(plaintext, key, label, context, nonce);
}

SecretBytes openBound(ByteView sealed, const SymmetricKey& key, Seal::Label label,
                      std::string_view id) {
  Bytes context = objectIdBytes(id);
  return Seal::open(sealed, key, label, context);
}

}  // namespace

Bytes newSecret() { return randomBytes(secretLength); }

std::string fragment(ByteView secret) {
  return base64URLEncode(requireLength(secret, secretLength, "share secret"));
}

Bytes parseFragment(std::string_view text) {
  // Only one "#" is dropped. A second one stays in the text and fails either the length check or
  // the decoding.
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  std::optional<Bytes> secret;
  if (text.size() == kFragmentLength) secret = base64URLDecode(text);
  if (!secret) throw E2ECryptoError::invalidInput("invalid share fragment");
  return *std::move(secret);
}

Secrets secrets(ByteView secret, std::string_view shareId,
                std::optional<std::string_view> password) {
  SecretBytes keyMaterial = toSecret(requireLength(secret, secretLength, "share secret"));
  if (password && !password->empty()) {
    SecretBytes passwordBytes = passwordKey(*password, shareId);
    // The material grows from 16 to 48 bytes, secret first. The order is part of the format: the
    // other way round, both derived values would change and existing password links would stop
    // working.
    keyMaterial.insert(keyMaterial.end(), passwordBytes.begin(), passwordBytes.end());
  }
  // Token and share key come from the same material under different labels, so knowing the token
  // does not reveal the key.
  SecretBytes accessToken = derive(keyMaterial, PurposeWord::shareAccess);
  SymmetricKey shareKey(derive(keyMaterial, Seal::rawValue(Seal::Label::share)));
  // The hash has to be taken before the return statement moves the token away.
  std::string accessHash = hexEncode(sha256(accessToken));
  return {std::move(shareKey), std::move(accessToken), std::move(accessHash)};
}

SecretBytes passwordKey(std::string_view password, std::string_view shareId) {
  // Normalizing first lets a password typed as one accented letter, or as a letter plus a
  // combining accent, give the same key. The length limit applies to the composed form, so "e"
  // followed by U+0301 counts as one scalar.
  std::optional<std::string> composed = unicode::nfc(password);
  // Text that cannot be normalized counts as 0 scalars, which sends it to the same error as an
  // empty password.
  std::size_t scalars = composed ? *unicode::scalarCount(*composed) : 0;
  if (scalars < 1 || scalars > maxPasswordLength) {
    throw E2ECryptoError::invalidInput("invalid share password");
  }
  // With the share id in the salt, the same password gives a different key for each share. A
  // malformed id is refused here, before the costly rounds are spent.
  Bytes salt = concat({versionedLabel(PurposeWord::sharePassword).bytes(), objectIdBytes(shareId)});
  try {
    return pbkdf2HmacSha256(asBytes(*composed), salt, passwordIterations, keyLength);
  } catch (const CryptoProviderError& error) {
    throw E2ECryptoError::invalidInput("PBKDF2 failed (" + std::to_string(error.providerCode()) +
                                       ")");
  }
}

Bytes encodePayload(const Payload& payload) {
  nlohmann::json object = nlohmann::json::object();
  // An absent key is written as null and not left out, because decodePayload insists that the
  // member exists.
  object["fileKey"] = nullptr;
  if (payload.fileKey) {
    object["fileKey"] =
        base64URLEncode(requireLength(payload.fileKey->bytes(), keyLength, "file key"));
  }
  // Names are normalized on writing only. A payload with a decomposed name therefore comes back
  // with the composed form and does not compare equal to the one that was sealed.
  std::optional<std::string> name = unicode::nfc(payload.name);
  if (!name) throw E2ECryptoError::invalidInput("name is not valid UTF-8");
  object["name"] = *name;
  object["mimeType"] = nullptr;
  if (payload.mimeType) object["mimeType"] = *payload.mimeType;
  // nlohmann::json keeps object members sorted by key and never escapes "/".
  return toBytes(object.dump());
}

Payload decodePayload(ByteView json) {
  // The last argument turns parse exceptions off; bad text yields a discarded value, which the
  // next line maps to the same error as a payload that is not an object.
  nlohmann::json object = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) throw invalidPayload();
  auto name = object.find("name");
  auto fileKey = object.find("fileKey");
  if (name == object.end() || !name->is_string() || fileKey == object.end()) throw invalidPayload();
  Payload payload;
  payload.name = name->get<std::string>();
  payload.fileKey = decodeFileKey(*fileKey);
  auto mimeType = object.find("mimeType");
  // Missing and null both mean no MIME type, unlike "fileKey", which must be present. Members with
  // other names are ignored.
  if (mimeType != object.end() && !mimeType->is_null()) {
    if (!mimeType->is_string()) throw invalidPayload();
    payload.mimeType = mimeType->get<std::string>();
  }
  return payload;
}

Bytes sealPayload(const Payload& payload, const SymmetricKey& shareKey, std::string_view shareId) {
  return sealPayload(payload, shareKey, shareId, randomBytes(Seal::nonceLength));
}

Bytes sealPayload(const Payload& payload, const SymmetricKey& shareKey, std::string_view shareId,
                  ByteView nonce) {
  return sealBound(encodePayload(payload), shareKey, Seal::Label::share, shareId, nonce);
}

Payload openPayload(ByteView sealed, const SymmetricKey& shareKey, std::string_view shareId) {
  return decodePayload(openBound(sealed, shareKey, Seal::Label::share, shareId));
}

Bytes sealItem(const Payload& item, const SymmetricKey& shareKey, std::string_view itemId) {
  return sealItem(item, shareKey, itemId, randomBytes(Seal::nonceLength));
}

Bytes sealItem(const Payload& item, const SymmetricKey& shareKey, std::string_view itemId,
               ByteView nonce) {
  // The separate label keeps an item from opening as a share payload under the same key, even if
  // the two identifiers were equal.
  return sealBound(encodePayload(item), shareKey, Seal::Label::shareItem, itemId, nonce);
}

Payload openItem(ByteView sealed, const SymmetricKey& shareKey, std::string_view itemId) {
  return decodePayload(openBound(sealed, shareKey, Seal::Label::shareItem, itemId));
}

Bytes sealSecret(ByteView secret, const AccountKeys& keys, std::string_view shareId) {
  return sealSecret(secret, keys, shareId, randomBytes(Seal::nonceLength));
}

Bytes sealSecret(ByteView secret, const AccountKeys& keys, std::string_view shareId,
                 ByteView nonce) {
  // Seal::seal takes plaintext of any length, so without this check a wrong secret would be stored
  // and noticed only when openSecret refuses it.
  requireLength(secret, secretLength, "share secret");
  return sealBound(secret, keys.wrapKey(), Seal::Label::shareSecret, shareId, nonce);
}

Bytes openSecret(ByteView sealed, const AccountKeys& keys, std::string_view shareId) {
  SecretBytes secret = openBound(sealed, keys.wrapKey(), Seal::Label::shareSecret, shareId);
  // Authentication proves who sealed the blob, not what shape its content has, so the length is
  // checked again here.
  requireLength(secret, secretLength, "share secret");
  return Bytes(secret.begin(), secret.end());
}

Bytes sealShareKey(const SymmetricKey& shareKey, const SymmetricKey& wrappingKey,
                   std::string_view shareId) {
  return sealShareKey(shareKey, wrappingKey, shareId, randomBytes(Seal::nonceLength));
}

Bytes sealShareKey(const SymmetricKey& shareKey, const SymmetricKey& wrappingKey,
                   std::string_view shareId, ByteView nonce) {
  // The blob's fixed length depends on this check: 32 key bytes plus 29 of framing make 61.
  requireLength(shareKey.bytes(), keyLength, "share key");
  return sealBound(shareKey.bytes(), wrappingKey, Seal::Label::shareKey, shareId, nonce);
}

SymmetricKey openShareKey(ByteView sealed, const SymmetricKey& wrappingKey,
                          std::string_view shareId) {
  SecretBytes key = openBound(sealed, wrappingKey, Seal::Label::shareKey, shareId);
  requireLength(key, keyLength, "share key");
  return SymmetricKey(std::move(key));
}

}  // namespace varnel::ShareLink
