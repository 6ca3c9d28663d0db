// The diagnostics upload, signed in when possible.

#include <optional>
#include <string>

#include "Varnel/api/api_client.h"

namespace varnel {

std::string APIClient::sendDiagnostics(const Request& request, std::stop_token stop) const {
  bool signedIn = false;
  try {
    signedIn = tokenStore_->load().has_value();
  } catch (...) {
    signedIn = false;  // a store that fails counts as signed out
  }
  if (signedIn) {
    try {
      return send<DiagnosticsUploadResponse>(request, true, stop).id;
    } catch (const APIError& error) {
      if (error.status != 401) throw;
    } catch (...) {
      // Every other failure of the signed-in attempt leads to the anonymous one.
    }
  }
  return send<DiagnosticsUploadResponse>(request, false, std::move(stop)).id;
}

}  // namespace varnel
