// parseHeaderLine on arbitrary response lines: it must never crash, and what it accepts is a
// non-empty token name and a value without line breaks, NUL or blanks at either end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "Varnel/platform/http/http_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<varnel::HTTPHeaders::Field> field = varnel::parseHeaderLine(line);
  if (!field) return 0;
  const auto& [name, value] = *field;
  if (name.empty() || name.find_first_of(" \t\r\n:") != std::string_view::npos) std::abort();
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) std::abort();
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) std::abort();
  varnel::HTTPHeaders headers;
  headers.add(name, value);
  if (headers.value(name) != value) std::abort();
  return 0;
}
