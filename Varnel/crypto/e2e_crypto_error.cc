/*
 * The factories go through one private constructor, which composes the full text up front, so
 * `what()` only returns a pointer to a stored string and cannot throw.
 */
#include "Varnel/crypto/e2e_crypto_error.h"

#include <utility>

namespace varnel {

E2ECryptoError::E2ECryptoError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  // `code()` reads `kind_`, already set by the initializer list. The message "invalid size" gives
  // "invalid-input: invalid size"; an empty message leaves the code alone.
  what_ = std::string(code());
  if (!message_.empty()) what_ += ": " + message_;
}

E2ECryptoError E2ECryptoError::invalidInput(std::string message) {
  return E2ECryptoError(Kind::invalidInput, std::move(message));
}
E2ECryptoError E2ECryptoError::unsupportedFormat() {
  return E2ECryptoError(Kind::unsupportedFormat, {});
}
E2ECryptoError E2ECryptoError::authentication() { return E2ECryptoError(Kind::authentication, {}); }
E2ECryptoError E2ECryptoError::checksum() { return E2ECryptoError(Kind::checksum, {}); }
E2ECryptoError E2ECryptoError::commitment() { return E2ECryptoError(Kind::commitment, {}); }

std::string_view E2ECryptoError::code() const {
  switch (kind_) {
    case Kind::invalidInput:
      return "invalid-input";
    case Kind::unsupportedFormat:
      return "unsupported-format";
    case Kind::authentication:
      return "authentication";
    case Kind::checksum:
      return "checksum";
    case Kind::commitment:
      return "commitment";
  }
  // Reached only for a value outside the enumerators; without a `default`, compilers can warn when
  // a new kind lacks a case.
  return "unknown";
}

}  // namespace varnel
