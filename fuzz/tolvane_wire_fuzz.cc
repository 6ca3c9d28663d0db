// Feeds arbitrary lines to the mount helper's request and reply decoders: they must never crash,
// and every request they accept must survive encoding and decoding unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "Varnel/environment/tolvane_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace TolvaneWire = varnel::TolvaneWire;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto decoded = TolvaneWire::decodeRequest(line);
  if (const auto* request = std::get_if<TolvaneWire::Request>(&decoded)) {
    auto again = TolvaneWire::decodeRequest(TolvaneWire::encodeRequest(*request));
    if (again != decoded) std::abort();
  }
  if (auto reply = TolvaneWire::decodeReply(line)) {
    if (TolvaneWire::decodeReply(TolvaneWire::encodeReply(*reply)) != reply) std::abort();
  }
  return 0;
}
