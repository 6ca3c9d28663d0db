/*
 * Converts between text and bytes by reinterpreting characters, so embedded zero bytes and
 * non-ASCII values pass through unchanged.
 */
#include "Varnel/platform/base/bytes.h"

#include <functional>

namespace varnel {

ByteView asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes toBytes(std::string_view text) {
  ByteView view = asBytes(text);
  return Bytes(view.begin(), view.end());
}

std::string toString(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// `tail` must not view `bytes` itself, since the insert may move the storage it reads from.
void append(Bytes& bytes, ByteView tail) { bytes.insert(bytes.end(), tail.begin(), tail.end()); }

Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (ByteView part : parts) total += part.size();
  Bytes joined;
  // Sized up front, so the appends below never reallocate.
  joined.reserve(total);
  for (ByteView part : parts) append(joined, part);
  return joined;
}

std::size_t BytesHash::operator()(ByteView bytes) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace varnel
