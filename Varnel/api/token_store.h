// Varnel/api/token_store.h
//
// Where the signed-in user's bearer token pair lives: the requirement the API client places on
// token storage, and the in-memory store for tests and for processes that keep nothing on disk.

#ifndef VARNEL_API_TOKEN_STORE_H_
#define VARNEL_API_TOKEN_STORE_H_

#include <mutex>
#include <optional>

#include "Varnel/models/auth_response.h"
#include "Varnel/platform/base/mutex.h"

namespace varnel {

// Load, save and clear of one token pair. Implementations are safe for concurrent use; each
// operation may throw its store's error.
class TokenStore {
 public:
  virtual ~TokenStore() = default;

  // The stored pair; none when nobody is signed in.
  virtual std::optional<AuthTokens> load() = 0;

  // Stores `tokens`, replacing any pair stored before.
  virtual void save(const AuthTokens& tokens) = 0;

  // Removes the stored pair; succeeds when none is stored.
  virtual void clear() = 0;
};

// Keeps the pair in memory behind a lock. Never throws.
class InMemoryTokenStore final : public TokenStore {
 public:
  explicit InMemoryTokenStore(std::optional<AuthTokens> tokens = std::nullopt);

  std::optional<AuthTokens> load() override;
  void save(const AuthTokens& tokens) override;
  void clear() override;

 private:
  Mutex mutex_;
  std::optional<AuthTokens> tokens_ GUARDED_BY(mutex_);
};

}  // namespace varnel

#endif  // VARNEL_API_TOKEN_STORE_H_
