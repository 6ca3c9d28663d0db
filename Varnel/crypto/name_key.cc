#include "Varnel/crypto/name_key.h"

#include <optional>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/platform/icu/unicode.h"

namespace varnel::NameCipher {

std::string foldSigma(std::string_view text) {
  // U+03C2 is CF 82 and U+03C3 is CF 83. In UTF-8 a CF byte is always a lead byte, so a byte
  // match cannot start inside another scalar.
  std::string folded(text);
  for (std::size_t i = 0; i + 1 < folded.size(); ++i) {
    if (folded[i] == '\xCF' && folded[i + 1] == '\x82') folded[++i] = '\x83';
  }
  return folded;
}

std::string nameKey(std::string_view name) {
  std::optional<std::string> composed = unicode::nfc(name);
  if (!composed) throw E2ECryptoError::invalidInput("name is not valid UTF-8");
  return foldSigma(*unicode::lowercased(*composed));
}

}  // namespace varnel::NameCipher
