// ShareLink::decodePayload on arbitrary bytes: it must fail only with E2ECryptoError, and every
// payload it accepts must encode and decode again to an equal payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/share_link.h"
#include "Varnel/platform/icu/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  ShareLink::Payload payload;
  try {
    payload = ShareLink::decodePayload(ByteView(data, size));
  } catch (const E2ECryptoError&) {
    return 0;
  }
  // Names are written in NFC; compare against the NFC form of what was read.
  payload.name = *unicode::nfc(payload.name);
  if (!(ShareLink::decodePayload(ShareLink::encodePayload(payload)) == payload)) std::abort();
  return 0;
}
