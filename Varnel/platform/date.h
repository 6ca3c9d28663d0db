// Varnel/platform/date.h
//
// Stands for the platform's date type: an instant in UTC with sub-millisecond precision. Wire and
// database forms of dates are built from it by the subsystems that own those forms.

#ifndef VARNEL_PLATFORM_DATE_H_
#define VARNEL_PLATFORM_DATE_H_

#include <chrono>

namespace varnel {

// An instant on the wall clock, nanoseconds since 1970-01-01T00:00:00Z (leap seconds not counted).
using Date = std::chrono::sys_time<std::chrono::nanoseconds>;

}  // namespace varnel

#endif  // VARNEL_PLATFORM_DATE_H_
