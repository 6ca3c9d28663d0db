// parseRetryAfter and parseHTTPDate on arbitrary header values: they must never crash, a delay is
// never negative, and every date the strict parser accepts is written back to exactly the text it
// came from (the one IMF-fixdate form has one text per instant).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "Varnel/api/retry_policy.h"
#include "Varnel/platform/http/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const varnel::Date now{std::chrono::seconds(1'704'067'200)};
  std::optional<std::chrono::nanoseconds> delay = varnel::parseRetryAfter(text, now);
  if (delay && *delay < std::chrono::nanoseconds::zero()) std::abort();
  if (std::optional<varnel::Date> date = varnel::parseHTTPDate(text)) {
    if (varnel::formatHTTPDate(*date) != text) std::abort();
  }
  return 0;
}
