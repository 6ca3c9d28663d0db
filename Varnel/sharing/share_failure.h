// Varnel/sharing/share_failure.h
//
// How sharing tells its callers' failures apart: a stop of the caller (which is passed on, never
// absorbed), the server's "SHARE_CHANGED" (a share that moved on under this device), and the
// message a report shows for any other failure.

#ifndef VARNEL_SHARING_SHARE_FAILURE_H_
#define VARNEL_SHARING_SHARE_FAILURE_H_

#include <exception>
#include <stop_token>
#include <string>

namespace varnel {

// Whether `error` ends the caller's work because it asked to stop: CancellationError, a
// TransportError of kind `cancelled`, or any failure once `stop` has been requested (a request
// cut short by the stop may fail in other ways). False for a null pointer.
bool isCancellation(const std::exception_ptr& error, const std::stop_token& stop);

// Whether `error` is an APIError with the code "SHARE_CHANGED".
bool isShareChanged(const std::exception_ptr& error);

// Whether `error` is the server's refusal of this one share's request that asking again later
// would not change: an APIError with a status from 400 to 499 other than 401 (signed out), 408
// (time-out) and 429 (too many requests).
bool isShareRefusal(const std::exception_ptr& error);

}  // namespace varnel

#endif  // VARNEL_SHARING_SHARE_FAILURE_H_
