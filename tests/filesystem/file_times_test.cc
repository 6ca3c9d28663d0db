// Times between the volume boundary, the core's dates and futimens, at the edges where a careless
// conversion overflows or rounds into the wrong second.

#include "Varnel/filesystem/file_times.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/filesystem/posix_error_matcher.h"

namespace varnel {
namespace {

using testing::thrownErrno;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Date at(std::int64_t nanoseconds) { return Date(std::chrono::nanoseconds(nanoseconds)); }

TEST(FileTimesTest, MakeTimespecRoundsSecondsDownForEveryDate) {
  struct Case {
    Date date;
    std::int64_t seconds;
    long nanoseconds;
  };
  const std::vector<Case> cases = {
      {at(0), 0, 0},
      {at(1'700'000'000'250'000'000), 1'700'000'000, 250'000'000},
      {at(-1), -1, 999'999'999},
      {at(-100'000'000'000 + 250), -100, 250},
      {at(kMin), -9'223'372'037, 145'224'192},  // its second starts before the earliest Date
      {at(kMax), 9'223'372'036, 854'775'807},
  };
  for (const Case& c : cases) {
    timespec time = makeTimespec(c.date);
    EXPECT_EQ(time.tv_sec, c.seconds) << c.date.time_since_epoch().count();
    EXPECT_EQ(time.tv_nsec, c.nanoseconds) << c.date.time_since_epoch().count();
    EXPECT_EQ(dateFromTimespec(time), c.date);
  }
}

TEST(FileTimesTest, TimespecsOutsideTheDatesOrTheSecondAreInvalid) {
  const std::vector<timespec> invalid = {
      {.tv_sec = -9'223'372'037, .tv_nsec = 145'224'191},  // one below the earliest Date
      {.tv_sec = 9'223'372'036, .tv_nsec = 854'775'808},   // one above the latest
      {.tv_sec = kMax, .tv_nsec = 0},
      {.tv_sec = kMin, .tv_nsec = 999'999'999},
      {.tv_sec = 0, .tv_nsec = -1},
      {.tv_sec = 0, .tv_nsec = 1'000'000'000},
      {.tv_sec = 0, .tv_nsec = UTIME_NOW},
      {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
  };
  for (const timespec& time : invalid) {
    EXPECT_EQ(thrownErrno([&] { dateFromTimespec(time); }), EINVAL)
        << time.tv_sec << " s " << time.tv_nsec << " ns";
  }
}

TEST(FileTimesTest, SecondsBecomeDatesWithTheFractionTruncated) {
  struct Case {
    double seconds;
    std::int64_t nanoseconds;  // since 1970
  };
  const std::vector<Case> cases = {
      {0.0, 0},
      {-0.0, 0},
      {1.5, 1'500'000'000},
      {-0.25, -250'000'000},
      {-1.5, -1'500'000'000},
      // A negative time too small for the fraction to show stays in the second before 1970.
      {-1e-300, -1},
      {9.2e9, 9'200'000'000'000'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(dateFromSeconds(c.seconds), at(c.nanoseconds)) << c.seconds;

  const double invalid[] = {std::nan(""), INFINITY, -INFINITY, 9.3e9, -9.3e9, 1e300, -1e300};
  for (double seconds : invalid) {
    EXPECT_EQ(thrownErrno([&] { dateFromSeconds(seconds); }), EINVAL) << seconds;
  }
}

}  // namespace
}  // namespace varnel
