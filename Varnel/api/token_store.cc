/*
 * Keeps one optional token pair under a mutex; load returns a copy, so later saves or clears do
 * not affect what a caller holds.
 */
#include "Varnel/api/token_store.h"

#include <utility>

#include "Varnel/platform/base/mutex.h"

namespace varnel {

InMemoryTokenStore::InMemoryTokenStore(std::optional<AuthTokens> tokens)
    : tokens_(std::move(tokens)) {}

std::optional<AuthTokens> InMemoryTokenStore::load() {
  MutexLock lock(mutex_);
  return tokens_;
}

void InMemoryTokenStore::save(const AuthTokens& tokens) {
  MutexLock lock(mutex_);
  tokens_ = tokens;
}

void InMemoryTokenStore::clear() {
  MutexLock lock(mutex_);
  tokens_.reset();
}

}  // namespace varnel
