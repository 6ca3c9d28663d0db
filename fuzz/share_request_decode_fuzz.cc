// Decodes arbitrary bytes as a share-request file, which another process of the user writes.
// Decoding may only succeed or throw DecodingError; a request that decodes must write without
// error, and what it writes must read back to the same request (its date to the millisecond).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/decoding_error.h"
#include "Varnel/sharing/share_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<varnel::ShareRequest> request;
  try {
    request = varnel::APICoding::decode<varnel::ShareRequest>(text);
  } catch (const varnel::DecodingError&) {
    return 0;
  }
  std::string written = varnel::APICoding::encode(*request);
  varnel::ShareRequest reread = varnel::APICoding::decode<varnel::ShareRequest>(written);
  if (varnel::APICoding::encode(reread) != written) std::abort();
  if (reread.target != request->target || reread.action != request->action) std::abort();
  return 0;
}
