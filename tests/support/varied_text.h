// tests/support/varied_text.h
//
// Bytes that are not all alike, as test content: a copy that loses, repeats or shifts any stretch
// of them shows.

#ifndef TESTS_SUPPORT_VARIED_TEXT_H_
#define TESTS_SUPPORT_VARIED_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnel::testing {

// `size` bytes of a linear congruential sequence started at `seed`.
inline std::string variedText(std::size_t size, std::uint64_t seed = 7) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed;
  for (char& byte : bytes) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_VARIED_TEXT_H_
