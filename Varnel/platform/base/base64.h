// Varnel/platform/base/base64.h
//
// Base64 coding (RFC 4648): the standard alphabet ("+", "/") and the URL-safe alphabet ("-", "_"),
// each with or without "=" padding. Decoding is strict: every text has exactly one byte string and
// every byte string exactly one text.

#ifndef VARNEL_PLATFORM_BASE_BASE64_H_
#define VARNEL_PLATFORM_BASE_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

#include "Varnel/platform/base/bytes.h"

namespace varnel {

enum class Base64Alphabet {
  standard,  // RFC 4648 section 4: A-Z a-z 0-9 + /
  url,       // RFC 4648 section 5: A-Z a-z 0-9 - _
};

enum class Base64Padding {
  padded,    // the text is filled with "=" to a multiple of four characters
  unpadded,  // no "=" at all
};

// The base64 text of `bytes`.
std::string base64Encode(ByteView bytes, Base64Alphabet alphabet, Base64Padding padding);

// The bytes of `text`, or nothing unless `text` is exactly what base64Encode gives for some bytes
// with the same alphabet and padding: characters of the other alphabet, white space, misplaced or
// missing (padded) or present (unpadded) "=", a length that no byte string encodes to, and unused
// trailing bits that are not zero are all refused.
std::optional<Bytes> base64Decode(std::string_view text, Base64Alphabet alphabet,
                                  Base64Padding padding);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_BASE64_H_
