// Keys and pairing: the routes store what they are sent. Set-up stores the bundle and this
// device's key and grant; the proof of the last call that carried "X-Key-Proof" is kept for tests
// to read. Pairing requests move pending → responded → revealed → approved (or denied).

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

void keepProof(const RouteRequest& route, FakeDriveState& state) {
  if (auto proof = route.request.headers.value("X-Key-Proof"))
    state.lastKeyProof = std::string(*proof);
}

FakeResponse setUp(const RouteRequest& route, FakeDriveState& state) {
  std::optional<KeySetupPayload> payload = decodeBody<KeySetupPayload>(route);
  if (!payload) return badRequest("a key set-up payload is required");
  if (state.keyBundle) return FakeResponse::error(409, "Keys are already set up", "KEYS_EXIST");
  state.keyBundle = KeyBundle{KeyState("enabled"),
                              1,
                              payload->recoveryWrap,
                              payload->ownerProofHash,
                              payload->dropPublicKey,
                              payload->dropPrivateWrap,
                              std::nullopt};
  state.deviceKeys.publicKey = payload->devicePublicKey;
  state.deviceKeys.grant = payload->deviceGrant;
  return modelResponse(*state.keyBundle);
}

FakeResponse putDevice(const RouteRequest& route, FakeDriveState& state) {
  keepProof(route, state);
  nlohmann::json body = route.request.json();
  std::optional<std::string> publicKey = bodyText(route, "publicKey");
  if (!publicKey || !body.contains("grant")) return badRequest("publicKey and grant are required");
  state.deviceKeys.publicKey = publicKey;
  state.deviceKeys.grant = APICoding::decodeJSON<DeviceGrantPayload>(body["grant"]);
  return modelResponse(state.deviceKeys);
}

FakeResponse putRecovery(const RouteRequest& route, FakeDriveState& state) {
  keepProof(route, state);
  std::optional<std::string> wrap = bodyText(route, "recoveryWrap");
  if (!wrap) return badRequest("recoveryWrap is required");
  if (!state.keyBundle) return FakeResponse::error(404, "No keys", "NOT_FOUND");
  state.keyBundle->recoveryWrap = *wrap;
  return FakeResponse{204, "", {}};
}

FakeResponse disable(const RouteRequest& route, FakeDriveState& state) {
  keepProof(route, state);
  if (!state.keyBundle) return FakeResponse::error(404, "No keys", "NOT_FOUND");
  state.keyBundle->state = KeyState("disabling");
  return modelResponse(DisableKeysResponse{"disabling"});
}

FakeResponse reset(const RouteRequest& route, FakeDriveState& state) {
  if (!bodyText(route, "emailCode")) return badRequest("emailCode is required");
  state.keyBundle.reset();
  state.deviceKeys.publicKey.reset();
  state.deviceKeys.grant.reset();
  return FakeResponse{204, "", {}};
}

FakeResponse createPairing(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> publicKey = bodyText(route, "devicePublicKey");
  std::optional<std::string> commitment = bodyText(route, "commitment");
  if (!publicKey || !commitment) return badRequest("devicePublicKey and commitment are required");
  PairingRequest pairing{};
  pairing.id = state.newId();
  pairing.deviceId = state.deviceKeys.deviceId;
  pairing.devicePublicKey = *publicKey;
  pairing.commitment = *commitment;
  pairing.status = PairingStatus("pending");
  pairing.expiresAt = state.now + std::chrono::minutes(10);
  pairing.createdAt = state.now;
  state.pairings.emplace(pairing.id, pairing);
  return modelResponse(CreatedPairing{pairing.id, pairing.expiresAt});
}

FakeResponse listOpen(const RouteRequest& route, FakeDriveState& state) {
  std::vector<PairingRequest> open;
  bool onlyOpen = queryValue(route, "status") == "open";
  for (const auto& [id, pairing] : state.pairings) {
    const std::string& status = pairing.status.rawValue;
    if (!onlyOpen || status == "pending" || status == "responded" || status == "revealed") {
      open.push_back(pairing);
    }
  }
  return itemsResponse(std::move(open));
}

// Moves pairing `captures[0]` from `from` to `to` after `change` has filled in its fields.
FakeResponse step(const RouteRequest& route, FakeDriveState& state, std::string_view from,
                  std::string_view to, const std::function<bool(PairingRequest&)>& change) {
  auto found = state.pairings.find(route.captures[0]);
  if (found == state.pairings.end())
    return FakeResponse::error(404, "Pairing not found", "NOT_FOUND");
  PairingRequest& pairing = found->second;
  if (!from.empty() && pairing.status.rawValue != from) {
    return FakeResponse::error(409, "Pairing is " + pairing.status.rawValue, "PAIRING_STATE");
  }
  if (!change(pairing)) return badRequest("missing member");
  pairing.status = PairingStatus(std::string(to));
  return modelResponse(pairing);
}

}  // namespace

void installKeyRoutes(FakeDriveServer& server) {
  server.addRoute("GET", "keys/bundle", true, [](const RouteRequest&, FakeDriveState& state) {
    if (!state.keyBundle) return FakeResponse::error(404, "No keys", "NOT_FOUND");
    return modelResponse(*state.keyBundle);
  });
  server.addRoute("POST", "keys/setup", true, setUp);
  server.addRoute("GET", "keys/device", true, [](const RouteRequest&, FakeDriveState& state) {
    return modelResponse(state.deviceKeys);
  });
  server.addRoute("PUT", "keys/device", true, putDevice);
  server.addRoute("PUT", "keys/recovery", true, putRecovery);
  server.addRoute("POST", "keys/disable", true, disable);
  server.addRoute("POST", "keys/reset/code", true, [](const RouteRequest&, FakeDriveState& state) {
    return modelResponse(ResetCodeResponse{state.now + std::chrono::minutes(15)});
  });
  server.addRoute("POST", "keys/reset", true, reset);
  server.addRoute("POST", "keys/pairing", true, createPairing);
  server.addRoute("GET", "keys/pairing", true, listOpen);
  server.addRoute("GET", "keys/pairing/([^/]+)", true,
                  [](const RouteRequest& route, FakeDriveState& state) {
                    return step(route, state, "", "", [](PairingRequest&) { return true; });
                  });
  server.addRoute("POST", "keys/pairing/([^/]+)/respond", true,
                  [](const RouteRequest& route, FakeDriveState& state) {
                    return step(route, state, "pending", "responded", [&](PairingRequest& pairing) {
                      pairing.approverPublicKey = bodyText(route, "approverPublicKey");
                      pairing.approverDeviceId = state.deviceKeys.deviceId;
                      return pairing.approverPublicKey.has_value();
                    });
                  });
  server.addRoute("POST", "keys/pairing/([^/]+)/reveal", true,
                  [](const RouteRequest& route, FakeDriveState& state) {
                    return step(route, state, "responded", "revealed",
                                [&](PairingRequest& pairing) {
                                  pairing.nonce = bodyText(route, "nonce");
                                  return pairing.nonce.has_value();
                                });
                  });
  server.addRoute("POST", "keys/pairing/([^/]+)/approve", true,
                  [](const RouteRequest& route, FakeDriveState& state) {
                    keepProof(route, state);
                    return step(route, state, "revealed", "approved", [&](PairingRequest& pairing) {
                      std::optional<std::string> wrap = bodyText(route, "wrap");
                      if (!wrap || !pairing.approverPublicKey) return false;
                      pairing.grant = DeviceGrantPayload{*pairing.approverPublicKey, *wrap, 1};
                      return true;
                    });
                  });
  server.addRoute("POST", "keys/pairing/([^/]+)/deny", true,
                  [](const RouteRequest& route, FakeDriveState& state) {
                    return step(route, state, "", "denied", [](PairingRequest&) { return true; });
                  });
}

}  // namespace varnel::testing
