#include "Varnel/api/keychain_token_store.h"

#include <stdexcept>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/platform/base/error_number_text.h"

namespace varnel {
namespace {

// The JSON parser quotes the text around a syntax error, and the text here is a secret: keep the
// kind and the path of a decoding error, and replace its description with one that quotes nothing.
AuthTokens decodeTokens(const Bytes& data) {
  try {
    return APICoding::decode<AuthTokens>(toString(data));
  } catch (const DecodingError& error) {
    throw DecodingError(error.kind(), error.codingPath(),
                        "The stored token pair is not the JSON of a token pair.");
  }
}

}  // namespace

KeychainTokenStore::Error::Error(std::int32_t status)
    : status_(status),
      description_("Keychain error " + std::to_string(status) + ": " + errorNumberText(status)) {}

KeychainTokenStore::KeychainTokenStore(std::shared_ptr<const SecretStore> secrets,
                                       std::string service, std::string account,
                                       std::optional<std::string> accessGroup)
    : secrets_(std::move(secrets)),
      service_(std::move(service)),
      account_(std::move(account)),
      accessGroup_(std::move(accessGroup)) {}

std::optional<AuthTokens> KeychainTokenStore::load() {
  std::optional<Bytes> data = withKeychainErrors([&] { return secrets_->load(item()); });
  if (!data) return std::nullopt;
  return decodeTokens(*data);
}

void KeychainTokenStore::save(const AuthTokens& tokens) {
  std::string json;
  try {
    json = APICoding::encode(tokens);
  } catch (const std::invalid_argument&) {
    // The encoder's text points at the offending byte of the token.
    throw std::invalid_argument("Cannot write the token pair: a token is not valid UTF-8.");
  }
  withKeychainErrors([&] { secrets_->save(item(), asBytes(json)); });
}

void KeychainTokenStore::clear() {
  withKeychainErrors([&] { secrets_->remove(item()); });
}

}  // namespace varnel
