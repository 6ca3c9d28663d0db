#include "Varnel/api/token_store.h"

#include <utility>

namespace varnel {

InMemoryTokenStore::InMemoryTokenStore(std::optional<AuthTokens> tokens)
    : tokens_(std::move(tokens)) {}

std::optional<AuthTokens> InMemoryTokenStore::load() {
  std::lock_guard lock(mutex_);
  return tokens_;
}

void InMemoryTokenStore::save(const AuthTokens& tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = tokens;
}

void InMemoryTokenStore::clear() {
  std::lock_guard lock(mutex_);
  tokens_.reset();
}

}  // namespace varnel
