// The auth stubs: any e-mail and password sign in as the state's user; a refresh with the current
// refresh token rotates the pair, any other refresh token is refused with 401.

#include <string>

#include "Varnel/models/auth_response.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

FakeResponse signedIn(FakeDriveState& state) {
  return modelResponse(AuthResponse{state.user, state.tokens});
}

FakeResponse signIn(const RouteRequest& route, FakeDriveState& state) {
  if (!bodyText(route, "email") || !bodyText(route, "password")) {
    return badRequest("email and password are required");
  }
  return signedIn(state);
}

FakeResponse refresh(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> token = bodyText(route, "refreshToken");
  if (!token) return badRequest("refreshToken is required");
  if (*token != state.tokens.refreshToken) {
    return FakeResponse::error(401, "Invalid refresh token", "INVALID_REFRESH_TOKEN");
  }
  ++state.tokenGeneration;
  std::string generation = std::to_string(state.tokenGeneration);
  state.tokens = AuthTokens{"access-" + generation, "refresh-" + generation};
  return signedIn(state);
}

}  // namespace

void installAuthRoutes(FakeDriveServer& server) {
  server.addRoute("POST", "auth/login", false, signIn);
  server.addRoute("POST", "auth/signup", false, signIn);
  server.addRoute("POST", "auth/refresh", false, refresh);
  server.addRoute("GET", "auth/me", true, [](const RouteRequest&, FakeDriveState& state) {
    return modelResponse(state.user);
  });
  server.addRoute("POST", "auth/logout", true, [](const RouteRequest&, FakeDriveState&) {
    return FakeResponse{204, "", {}};
  });
}

}  // namespace varnel::testing
