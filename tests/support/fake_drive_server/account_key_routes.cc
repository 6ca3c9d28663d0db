// The account-key routes, with the server's real rules: a set-up stores the bundle and this
// device's key and grant; every call that carries "X-Key-Proof" is refused with 403
// INVALID_KEY_PROOF unless the SHA-256 of the proof is the bundle's ownerProofHash; a reset needs
// the code that the last reset-code call "e-mailed" (kept in the state for the test to read).
//
// The calling device is the one whose access token the request carries (the state's `deviceKeys`
// for the main session): a test plays a second device by signing one in (`addDevice`) or by
// swapping in that device's registration.

#include <chrono>
#include <cstdio>
#include <string>

#include "Varnel/models/key_bundle.h"
#include "Varnel/platform/base/date.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

FakeResponse noContent() { return FakeResponse{204, "", {}}; }

FakeResponse notEnabled() {
  return FakeResponse::error(409, "Encryption is not enabled", "E2E_NOT_ENABLED");
}

FakeResponse setUp(const RouteRequest& route, FakeDriveState& state) {
  if (state.keyBundle) return FakeResponse::error(409, "Keys already exist", "KEYS_EXIST");
  std::optional<KeySetupPayload> payload = decodeBody<KeySetupPayload>(route);
  if (!payload) return badRequest("invalid key set-up");
  state.keyBundle = KeyBundle{KeyState::enabled(),
                              1,
                              payload->recoveryWrap,
                              payload->ownerProofHash,
                              payload->dropPublicKey,
                              payload->dropPrivateWrap,
                              std::nullopt};
  DeviceKeys& device = callingDevice(route, state);
  device.publicKey = payload->devicePublicKey;
  device.grant = payload->deviceGrant;
  return modelResponse(*state.keyBundle);
}

FakeResponse putDeviceKeys(const RouteRequest& route, FakeDriveState& state) {
  if (!state.keyBundle) return notEnabled();
  if (!provesOwnership(route, state)) return invalidProof();
  nlohmann::json body = route.request.json();
  std::optional<std::string> publicKey = bodyText(route, "publicKey");
  if (!publicKey || !body.is_object() || !body.contains("grant")) {
    return badRequest("publicKey and grant are required");
  }
  DeviceKeys& device = callingDevice(route, state);
  try {
    device.grant = APICoding::decodeJSON<DeviceGrantPayload>(body["grant"]);
  } catch (const DecodingError&) {
    return badRequest("invalid grant");
  }
  device.publicKey = *publicKey;
  return modelResponse(device);
}

FakeResponse putRecoveryWrap(const RouteRequest& route, FakeDriveState& state) {
  if (!state.keyBundle) return notEnabled();
  if (!provesOwnership(route, state)) return invalidProof();
  std::optional<std::string> wrap = bodyText(route, "recoveryWrap");
  if (!wrap) return badRequest("recoveryWrap is required");
  state.keyBundle->recoveryWrap = *wrap;
  return noContent();
}

FakeResponse disable(const RouteRequest& route, FakeDriveState& state) {
  if (!state.keyBundle) return notEnabled();
  if (!provesOwnership(route, state)) return invalidProof();
  state.keyBundle->state = KeyState::disabling();
  return modelResponse(DisableKeysResponse{"disabling"});
}

FakeResponse resetCode(const RouteRequest&, FakeDriveState& state) {
  if (!state.keyBundle) return notEnabled();
  char code[8];
  std::snprintf(code, sizeof code, "%06d", (state.nextId * 7919) % 1'000'000);
  ++state.nextId;
  state.keyResetCode = code;
  state.keyResetCodeExpiresAt = state.now + std::chrono::minutes(15);
  if (state.mailbox) {
    state.mailbox("e-mail to " + state.user.email + ": your key reset code is " +
                  *state.keyResetCode + "; it expires at " +
                  formatUTCDate(*state.keyResetCodeExpiresAt, ' ', false) + " UTC");
  }
  return modelResponse(ResetCodeResponse{*state.keyResetCodeExpiresAt});
}

FakeResponse reset(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> code = bodyText(route, "emailCode");
  if (!code) return badRequest("emailCode is required");
  if (!state.keyResetCode || *code != *state.keyResetCode ||
      state.now >= *state.keyResetCodeExpiresAt) {
    return FakeResponse::error(400, "Invalid code", "INVALID_CODE");
  }
  state.keyResetCode.reset();
  state.keyResetCodeExpiresAt.reset();
  state.keyBundle.reset();
  auto forget = [](DeviceKeys& device) {
    device.publicKey.reset();
    device.grant.reset();
  };
  forget(state.deviceKeys);
  for (auto& [token, device] : state.otherDevices) forget(device);
  return noContent();
}

}  // namespace

void installAccountKeyRoutes(FakeDriveServer& server) {
  server.addRoute("GET", "keys/bundle", true, [](const RouteRequest&, FakeDriveState& state) {
    if (!state.keyBundle) return FakeResponse::error(404, "No key bundle", "NOT_FOUND");
    return modelResponse(*state.keyBundle);
  });
  server.addRoute("POST", "keys/setup", true, setUp);
  server.addRoute("GET", "keys/device", true, [](const RouteRequest& route, FakeDriveState& state) {
    return modelResponse(callingDevice(route, state));
  });
  server.addRoute("PUT", "keys/device", true, putDeviceKeys);
  server.addRoute("PUT", "keys/recovery", true, putRecoveryWrap);
  server.addRoute("POST", "keys/disable", true, disable);
  server.addRoute("POST", "keys/reset/code", true, resetCode);
  server.addRoute("POST", "keys/reset", true, reset);
}

}  // namespace varnel::testing
