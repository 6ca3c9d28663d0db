// The desktop sign-in's callback parser on arbitrary text: Url::parse, then
// DesktopAuth::authorizationCode. It may only fail with DesktopAuth::Error, and a code it returns
// comes from a callback URL and is non-empty UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "Varnel/api/desktop_auth.h"
#include "Varnel/platform/icu/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varnel;
  static const DesktopAuth auth(PKCE{"verifier", "challenge"}, "S1",
                                *Url::parse("https://web.example/"), "device");
  std::optional<Url> callback =
      Url::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!callback) return 0;
  try {
    std::string code = auth.authorizationCode(*callback);
    if (code.empty() || !unicode::isValidUtf8(code) || !DesktopAuth::isCallbackURL(*callback)) std::abort();
  } catch (const DesktopAuth::Error&) {
  }
  return 0;
}
