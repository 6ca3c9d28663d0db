// Times as the volume boundary hands them to a set-attribute call: a seconds-and-nanoseconds pair
// and a floating-point count of seconds, any 64-bit pattern. Every value either becomes a date
// that goes back to the same pair for futimens, or is refused with EINVAL; nothing overflows.
// Each input is a list of 16-byte records: two little-endian 64-bit words, read as the pair and,
// the first word alone, as a double.

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "Varnel/filesystem/file_times.h"

namespace {

std::uint64_t takeWord(const std::uint8_t* data) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
  return value;
}

template <typename Convert>
void expectDateOrInvalid(const Convert& convert) {
  try {
    timespec back = varnel::makeTimespec(convert());
    if (back.tv_nsec < 0 || back.tv_nsec >= 1'000'000'000) std::abort();
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::invalid_argument) std::abort();
  }
}

void run(std::uint64_t first, std::uint64_t second) {
  timespec time{.tv_sec = static_cast<time_t>(first), .tv_nsec = static_cast<long>(second)};
  expectDateOrInvalid([&] {
    varnel::Date date = varnel::dateFromTimespec(time);
    timespec back = varnel::makeTimespec(date);
    if (back.tv_sec != time.tv_sec || back.tv_nsec != time.tv_nsec) std::abort();
    return date;
  });
  double seconds = 0;
  std::memcpy(&seconds, &first, sizeof seconds);
  expectDateOrInvalid([&] {
    varnel::Date date = varnel::dateFromSeconds(seconds);
    if (varnel::makeTimespec(date).tv_sec != static_cast<time_t>(std::floor(seconds))) std::abort();
    return date;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at + 16 <= size; at += 16)
    run(takeWord(data + at), takeWord(data + at + 8));
  return 0;
}
