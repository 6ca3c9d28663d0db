// Varnel/crypto/name_key.h
//
// The name key: the normalised, case-folded form of a file or folder name that the whole system
// compares names by (lookups, uniqueness within a folder, search). Kept apart from the rest of
// the name cipher so that the database and the file-system core can fold names without pulling
// in the crypto headers. Stateless and thread-safe.

#ifndef VARNEL_CRYPTO_NAME_KEY_H_
#define VARNEL_CRYPTO_NAME_KEY_H_

#include <string>
#include <string_view>

namespace varnel::NameCipher {

// `text` with every U+03C2 (Greek small final sigma) replaced by U+03C3 (Greek small sigma) and
// all other scalars unchanged. Expects well-formed UTF-8; other bytes are copied unchanged.
std::string foldSigma(std::string_view text);

// The name key of `name`: its NFC form, lower-cased with the locale-independent full mapping,
// then `foldSigma`; not normalised again. Throws E2ECryptoError::invalidInput("name is not valid
// UTF-8") when `name` is not well-formed UTF-8.
std::string nameKey(std::string_view name);

}  // namespace varnel::NameCipher

#endif  // VARNEL_CRYPTO_NAME_KEY_H_
