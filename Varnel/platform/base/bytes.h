// Varnel/platform/base/bytes.h
//
// Byte strings: an owned, growable string of bytes (`Bytes`) and a borrowed view of one
// (`ByteView`), with the few conversions every subsystem needs. Keys, sealed blobs, digests and
// file contents all travel as `Bytes`.

#ifndef VARNEL_PLATFORM_BASE_BYTES_H_
#define VARNEL_PLATFORM_BASE_BYTES_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// An owned byte string. Plain value: copyable, comparable, hashable through `BytesHash`.
using Bytes = std::vector<std::uint8_t>;

// A borrowed, read-only view of bytes. The viewed storage must outlive the view.
using ByteView = std::span<const std::uint8_t>;

// Views the characters of `text` as bytes (no copy). `text` must outlive the view.
ByteView asBytes(std::string_view text);

// Copies the characters of `text` into a new byte string.
Bytes toBytes(std::string_view text);

// Copies `bytes` into a string, byte for byte (no decoding or validation).
std::string toString(ByteView bytes);

// Appends `tail` to `bytes`.
void append(Bytes& bytes, ByteView tail);

// Returns the parts joined in order.
Bytes concat(std::initializer_list<ByteView> parts);

// Hash of a byte string, for unordered containers and model hashing.
struct BytesHash {
  std::size_t operator()(ByteView bytes) const noexcept;
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_BASE_BYTES_H_
