#include "Varnel/filesystem/file_times.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Varnel/filesystem/posix_error.h"

namespace varnel {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// More seconds than any Date holds either way (it spans about 9.2 * 10^9 s each side of 1970), and
// few enough that the whole seconds of every double below it convert to a 64-bit integer.
constexpr double kBeyondAnyDate = 1e11;

// The instant `seconds` and `nanoseconds` after 1970. 128 bits hold the sum exactly, so the range
// test comes before any conversion can overflow.
Date dateFromParts(std::int64_t seconds, std::int64_t nanoseconds) {
  const __int128 count = static_cast<__int128>(seconds) * kNanosecondsPerSecond + nanoseconds;
  if (count < std::numeric_limits<std::int64_t>::min() ||
      count > std::numeric_limits<std::int64_t>::max()) {
    throwPosixError(EINVAL, "time outside the dates a file can carry");
  }
  return Date(std::chrono::nanoseconds(static_cast<std::int64_t>(count)));
}

}  // namespace

timespec makeTimespec(Date date) noexcept {
  UnixTime time = unixTime(date);
  return timespec{.tv_sec = static_cast<time_t>(time.seconds),
                  .tv_nsec = static_cast<long>(time.nanoseconds)};
}

Date dateFromTimespec(const timespec& time) {
  if (time.tv_nsec < 0 || time.tv_nsec >= kNanosecondsPerSecond) {
    throwPosixError(EINVAL, "nanoseconds outside a second");
  }
  return dateFromParts(time.tv_sec, time.tv_nsec);
}

Date dateFromSeconds(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) >= kBeyondAnyDate) {
    throwPosixError(EINVAL, "time that is not a date");
  }
  double whole = std::floor(seconds);
  // The fraction is below one, but a tiny negative time's fraction rounds to exactly 1.0 in
  // floating point: keep it within the second it belongs to.
  auto nanoseconds =
      std::min(static_cast<std::int64_t>((seconds - whole) * 1e9), kNanosecondsPerSecond - 1);
  return dateFromParts(static_cast<std::int64_t>(whole), nanoseconds);
}

}  // namespace varnel
