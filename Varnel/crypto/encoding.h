// Varnel/crypto/encoding.h
//
// The shared helpers of the end-to-end formats: the text forms of binary values (strict unpadded
// base64url, lower-case hex), the 12-byte form of server object identifiers, the exact-length
// check with its fixed message, SHA-256 over a list of parts and a constant-time comparison.
// All functions are stateless and thread-safe. The text decoders return nothing on failure and
// leave the error to their callers.

#ifndef VARNEL_CRYPTO_ENCODING_H_
#define VARNEL_CRYPTO_ENCODING_H_

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/platform/base/bytes.h"

namespace varnel {

// The length of every symmetric key of the formats (master key, subkeys, file keys, share and
// drop keys): 256 bits.
inline constexpr std::size_t keyLength = 32;

// Unpadded base64url text of `bytes` (RFC 4648 section 5 alphabet, no "=").
std::string base64URLEncode(ByteView bytes);

// The bytes of `text`, or nothing unless `text` is the canonical unpadded base64url text of some
// byte string: refuses a length of 1 mod 4, any character outside A-Z a-z 0-9 "-" "_" (so "=",
// "+", "/", white space, non-ASCII), and non-zero unused trailing bits. The empty text gives
// empty bytes.
std::optional<Bytes> base64URLDecode(std::string_view text);

// Lower-case hex text of `bytes`, two digits per byte, high nibble first, no separator.
std::string hexEncode(ByteView bytes);

// The bytes of hex `text` (digits 0-9, a-f, A-F), or nothing on odd length or another character.
std::optional<Bytes> hexDecode(std::string_view text);

// The 12 raw bytes of a 24-hex-digit server object identifier (either case).
// Throws E2ECryptoError::invalidInput("invalid ObjectId") for any other text.
Bytes objectIdBytes(std::string_view identifier);

// Returns `data` unchanged when it holds exactly `length` bytes. Otherwise throws
// E2ECryptoError::invalidInput("<what> must be <length> bytes, got <actual>").
ByteView requireLength(ByteView data, std::size_t length, std::string_view what);

// SHA-256 over the parts joined in order, with nothing between them (32 bytes).
Bytes sha256Parts(std::initializer_list<ByteView> parts);

// True when `a` and `b` hold the same bytes. Lengths are compared first; equal-length inputs are
// compared without an early exit, so the time does not depend on where they differ.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace varnel

#endif  // VARNEL_CRYPTO_ENCODING_H_
