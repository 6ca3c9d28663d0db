// Varnel/crypto/e2e_crypto_error.h
//
// The one error of the end-to-end formats. Malformed ciphertexts and failed authentication are
// both `authentication`; neither the kind nor the message ever carries key material or plaintext.

#ifndef VARNEL_CRYPTO_E2E_CRYPTO_ERROR_H_
#define VARNEL_CRYPTO_E2E_CRYPTO_ERROR_H_

#include <exception>
#include <string>
#include <string_view>

namespace varnel {

class E2ECryptoError final : public std::exception {
 public:
  // The cases, in declaration order. Only `invalidInput` carries a message.
  enum class Kind { invalidInput, unsupportedFormat, authentication, checksum, commitment };

  // An argument has the wrong length, range or form; `message` says which.
  static E2ECryptoError invalidInput(std::string message);
  // A versioned record carries a format version this system does not know.
  static E2ECryptoError unsupportedFormat();
  // Authentication failed, or a ciphertext does not have the shape its format requires.
  static E2ECryptoError authentication();
  // A recovery key's checksum does not match.
  static E2ECryptoError checksum();
  // A pairing commitment does not match.
  static E2ECryptoError commitment();

  Kind kind() const { return kind_; }
  // The message of `invalidInput`; empty for the other kinds.
  const std::string& message() const { return message_; }
  // "invalid-input", "unsupported-format", "authentication", "checksum" or "commitment".
  std::string_view code() const;
  // The code, followed for `invalidInput` by ": " and the message.
  const char* what() const noexcept override { return what_.c_str(); }

  // Same kind and, for `invalidInput`, the same message character for character.
  friend bool operator==(const E2ECryptoError& a, const E2ECryptoError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  E2ECryptoError(Kind kind, std::string message);

  Kind kind_;
  std::string message_;
  std::string what_;
};

}  // namespace varnel

#endif  // VARNEL_CRYPTO_E2E_CRYPTO_ERROR_H_
