/*
 * Sorts failures by rethrowing the stored exception inside a local try and matching its type in
 * the handlers. A type that matches no handler is swallowed there and answered with false, so the
 * rethrown error never reaches the caller.
 */
#include "Varnel/sharing/share_failure.h"

#include "Varnel/models/api_error.h"
#include "Varnel/platform/http/transport_error.h"
#include "Varnel/platform/os/cancellation_error.h"

namespace varnel {

bool isCancellation(const std::exception_ptr& error, const std::stop_token& stop) {
  if (!error) return false;
  if (stop.stop_requested()) return true;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (const TransportError& transportError) {
    return transportError.kind() == TransportError::Kind::cancelled;
  } catch (...) {
  }
  return false;
}

// Looks at the code alone, not the status: a SHARE_CHANGED answer with a 4xx status such as 409
// also satisfies isShareRefusal, so callers that treat the two differently must ask this first.
bool isShareChanged(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const APIError& apiError) {
    return apiError.code == DriveErrorCode::shareChanged();
  } catch (...) {
  }
  return false;
}

bool isShareRefusal(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const APIError& apiError) {
    return apiError.status >= 400 && apiError.status < 500 && apiError.status != 401 &&
           apiError.status != 408 && apiError.status != 429;
  } catch (...) {
  }
  return false;
}

}  // namespace varnel
