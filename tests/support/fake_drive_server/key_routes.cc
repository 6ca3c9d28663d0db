// Keys and pairing. The account-key routes (bundle, set-up, device keys, recovery, disable, reset)
// are installed from account_key_routes.cc; the pairing routes here store what they are sent, and
// pairing requests move pending → responded → revealed → approved (or denied).

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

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
  installAccountKeyRoutes(server);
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
                    keepKeyProof(route, state);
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
