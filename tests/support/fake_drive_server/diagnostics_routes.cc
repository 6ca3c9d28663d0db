// The diagnostics upload. Authentication is optional: a report without "Authorization" is taken
// as anonymous, one with an accepted bearer token as signed in, and one with any other
// "Authorization" is refused with 401, as the real server refuses a token it does not know. A body
// that is not a diagnostics report is refused with 400. Failures beyond these are scripted
// (FakeDriveServer::script on "diagnostics").

#include <string>

#include "Varnel/diagnostics/diagnostics_payload.h"
#include "Varnel/models/diagnostics_upload_response.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

FakeResponse takeReport(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string_view> authorization = route.request.headers.value("Authorization");
  bool signedIn = authorization.has_value();
  if (signedIn && (!authorization->starts_with("Bearer ") ||
                   !state.acceptsAccessToken(authorization->substr(7)))) {
    return FakeResponse::error(401, "Unauthorized", "UNAUTHORIZED");
  }
  if (!decodeBody<DiagnosticsPayload>(route)) return badRequest("Invalid diagnostics report");
  std::string id = state.newId();
  state.diagnosticsReports.push_back({id, signedIn, route.request.body});
  return modelResponse(DiagnosticsUploadResponse{id}, 201);
}

}  // namespace

void installDiagnosticsRoutes(FakeDriveServer& server) {
  server.addRoute("POST", "diagnostics", false, takeReport);
}

}  // namespace varnel::testing
