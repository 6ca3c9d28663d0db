// Varnel/api/keychain_token_store.h
//
// The token pair in the user's secret store, shared by every process of the product that opens
// the same store: one item named by `service` and `account`, whose data is the JSON of AuthTokens
// ({"accessToken": ..., "refreshToken": ...}). On Linux the secret store stands for the keychain
// (see Varnel/platform/os/secret_store.h), so the keychain's status in this store's error is an
// errno.

#ifndef VARNEL_API_KEYCHAIN_TOKEN_STORE_H_
#define VARNEL_API_KEYCHAIN_TOKEN_STORE_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Varnel/api/token_store.h"
#include "Varnel/platform/os/secret_store.h"

namespace varnel {

// A plain value; copies share the secret store. Safe for concurrent use; keeps no state of its own,
// so concurrent saves from several processes leave the pair of the last one.
class KeychainTokenStore final : public TokenStore {
 public:
  class Error;

  // The item (`service`, `account`) of `secrets`. `accessGroup` names the group of processes that
  // share the item; on Linux that is the container the secret store's folder lies in, so the value
  // is kept for the hosts' records and does not change which item is used.
  KeychainTokenStore(std::shared_ptr<const SecretStore> secrets, std::string service,
                     std::string account, std::optional<std::string> accessGroup = std::nullopt);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }

  // The stored pair, or nothing when there is no item. Throws KeychainTokenStore::Error when the
  // item cannot be read, and DecodingError when its data is not the JSON of a pair (a damaged item
  // is not taken for "signed out"); the error's text never quotes the data.
  std::optional<AuthTokens> load() override;

  // Creates or replaces the item. Throws KeychainTokenStore::Error; the old pair stays then.
  void save(const AuthTokens& tokens) override;

  // Deletes the item; succeeds when there is none. Throws KeychainTokenStore::Error.
  void clear() override;

 private:
  SecretItem item() const { return {service_, account_}; }

  std::shared_ptr<const SecretStore> secrets_;
  std::string service_;
  std::string account_;
  std::optional<std::string> accessGroup_;
};

// A failure of the secret store under the token or key stores. Comparable.
class KeychainTokenStore::Error final : public std::exception {
 public:
  // `status` is the errno of the failure (from the secret store).
  explicit Error(std::int32_t status);

  std::int32_t status() const { return status_; }

  // "Keychain error <status>: <the system's text for it, or "unknown">", for example
  // "Keychain error 13: Permission denied".
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) { return a.status_ == b.status_; }

 private:
  std::int32_t status_;
  std::string description_;
};

// Runs `operation` and returns its result, turning a SecretStoreError into
// KeychainTokenStore::Error of the same errno. The token and key stores raise the keychain's error
// this way.
template <typename Operation>
auto withKeychainErrors(Operation&& operation) {
  try {
    return operation();
  } catch (const SecretStoreError& error) {
    throw KeychainTokenStore::Error(error.errorNumber());
  }
}

}  // namespace varnel

#endif  // VARNEL_API_KEYCHAIN_TOKEN_STORE_H_
