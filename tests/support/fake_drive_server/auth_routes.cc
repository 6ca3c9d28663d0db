// The auth routes with the behaviour that token handling depends on:
//   - one account (the state's user) with one session at a time: a token pair whose refresh token
//     rotates on every refresh ("access-2", "refresh-2", ...), so an old refresh token is refused
//     with 401;
//   - sign-in, sign-up and a desktop code exchange start a fresh session (ending the one before);
//     sign-out revokes the refresh token it is sent
//     (ending the session when that is the current one; a stale token changes nothing, as on a
//     server that keeps rotated tokens apart) and answers 204 either way;
//   - on command: the current access token runs out (`accessTokenExpired`) until the next refresh,
//     and refreshes are refused with a status of the test's choice (`refreshRefusal`);
//   - the desktop flow: a signed-in client trades a challenge for a one-time code, and the code
//     buys a session only together with the verifier whose S256 challenge it was issued for;
//   - `refreshCount` counts every call of "auth/refresh", refused ones included.

#include <string>

#include "Varnel/api/pkce.h"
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
  state.startSession();
  return signedIn(state);
}

FakeResponse signUp(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> name = bodyText(route, "name");
  std::optional<std::string> email = bodyText(route, "email");
  if (!name || !email || !bodyText(route, "password")) {
    return badRequest("name, email and password are required");
  }
  // A new account, with an id of the server's own form (the keys' set-up binds to it).
  state.user.id = state.newId();
  state.user.name = *name;
  state.user.email = *email;
  state.startSession();
  return signedIn(state);
}

FakeResponse refresh(const RouteRequest& route, FakeDriveState& state) {
  ++state.refreshCount;
  if (state.refreshRefusal) {
    return FakeResponse::error(*state.refreshRefusal, "Refresh refused", "INVALID_REFRESH_TOKEN");
  }
  std::optional<std::string> token = bodyText(route, "refreshToken");
  if (!token) return badRequest("refreshToken is required");
  if (!state.sessionActive || *token != state.tokens.refreshToken) {
    return FakeResponse::error(401, "Invalid refresh token", "INVALID_REFRESH_TOKEN");
  }
  state.rotateTokens();
  return signedIn(state);
}

FakeResponse signOut(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> token = bodyText(route, "refreshToken");
  if (!token) return badRequest("refreshToken is required");
  state.revokedRefreshTokens.push_back(*token);
  if (*token == state.tokens.refreshToken) state.sessionActive = false;
  return FakeResponse{204, "", {}};
}

FakeResponse authorizeDesktop(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> challenge = bodyText(route, "codeChallenge");
  if (!challenge || !bodyText(route, "deviceName")) {
    return badRequest("codeChallenge and deviceName are required");
  }
  std::string code = "desktop-code-" + std::to_string(state.desktopCodes.size() + 1);
  state.desktopCodes[code] = *challenge;
  return FakeResponse::json(200, {{"code", code}});
}

FakeResponse exchangeDesktopCode(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> code = bodyText(route, "code");
  std::optional<std::string> verifier = bodyText(route, "codeVerifier");
  if (!code || !verifier) return badRequest("code and codeVerifier are required");
  auto issued = state.desktopCodes.find(*code);
  if (issued == state.desktopCodes.end()) {
    return FakeResponse::error(400, "Invalid or expired code", "INVALID_CODE");
  }
  std::string challenge = issued->second;
  state.desktopCodes.erase(issued);  // one attempt per code, right or wrong
  if (PKCE::challengeOf(*verifier) != challenge) {
    return FakeResponse::error(400, "Code verifier does not match", "INVALID_CODE_VERIFIER");
  }
  state.startSession();
  return signedIn(state);
}

}  // namespace

void installAuthRoutes(FakeDriveServer& server) {
  server.addRoute("POST", "auth/sign-in", false, signIn);
  server.addRoute("POST", "auth/sign-up", false, signUp);
  server.addRoute("POST", "auth/refresh", false, refresh);
  server.addRoute("POST", "auth/sign-out", true, signOut);
  server.addRoute("GET", "auth/me", true, [](const RouteRequest&, FakeDriveState& state) {
    return modelResponse(state.user);
  });
  server.addRoute("POST", "auth/desktop/authorize", true, authorizeDesktop);
  server.addRoute("POST", "auth/desktop/token", false, exchangeDesktopCode);
}

}  // namespace varnel::testing
