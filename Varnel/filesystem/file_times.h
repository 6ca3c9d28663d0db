// Varnel/filesystem/file_times.h
//
// Times of files as the volume boundary and the system calls carry them, and the core's `Date`.
// A `Date` holds the years 1677 to 2262 to the nanosecond; a time the boundary hands over that
// lies outside that range, or is no time at all (NaN, infinite, a nanosecond field outside
// 0 ... 999,999,999), is refused with the POSIX error EINVAL before it reaches the core, so no
// conversion ever overflows. Pure functions: thread-safe.

#ifndef VARNEL_FILESYSTEM_FILE_TIMES_H_
#define VARNEL_FILESYSTEM_FILE_TIMES_H_

#include <time.h>

#include "Varnel/platform/base/date.h"

namespace varnel {

// `date` as the pair futimens and stat use: whole seconds since 1970-01-01T00:00:00Z rounded down
// (negative before 1970) and the nanoseconds past them, 0 ... 999,999,999. Exact for every Date,
// its earliest and latest included.
timespec makeTimespec(Date date) noexcept;

// The instant `time` names. Throws EINVAL when `time.tv_nsec` lies outside 0 ... 999,999,999
// (which also refuses the markers UTIME_NOW and UTIME_OMIT: the caller resolves those first) or
// the instant lies outside what Date holds.
Date dateFromTimespec(const timespec& time);

// The instant `seconds` after 1970-01-01T00:00:00Z: whole seconds rounded down, the fraction
// truncated toward zero to the nanosecond. Throws EINVAL when `seconds` is NaN or infinite or the
// instant lies outside what Date holds.
Date dateFromSeconds(double seconds);

}  // namespace varnel

#endif  // VARNEL_FILESYSTEM_FILE_TIMES_H_
