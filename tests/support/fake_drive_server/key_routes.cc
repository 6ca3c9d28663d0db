// Keys and pairing. The account-key routes (bundle, set-up, device keys, recovery, disable, reset)
// are installed from account_key_routes.cc; the pairing routes here keep each request's state as
// the real server does:
//
//   pending --respond--> responded --reveal--> revealed --approve--> approved
//   any open state --deny--> denied;  any open state --(expiresAt passed)--> expired
//
// The open states are pending, responded and revealed. A request past its `expiresAt` on the
// state's clock reads "expired" from then on; a test expires one at once by setting its status.
// Each step is refused from any other state: 410 PAIRING_EXPIRED from "expired", else 409
// PAIRING_STATE. Only the requesting device reveals (the nonce must open the commitment, else 400
// COMMITMENT_MISMATCH), only another device responds, only the responding device approves and
// only with the account's owner proof (403 INVALID_KEY_PROOF). An approval stores the grant in the
// request and registers it as the requesting device's grant, as its key registration. Listing
// with "status" = "open" answers the open requests of the other devices of the account. A test
// playing a hostile server rewrites what each device is shown (FakeDriveState::rewritePairing).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Varnel/crypto/e2e_crypto_error.h"
#include "Varnel/crypto/encoding.h"
#include "Varnel/crypto/pairing.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

constexpr std::chrono::minutes kPairingLifetime{10};

// Lets an open request whose time has run out read "expired".
PairingRequest& current(PairingRequest& pairing, const FakeDriveState& state) {
  if (pairing.status.isOpen() && state.now >= pairing.expiresAt) {
    pairing.status = PairingStatus::expired();
  }
  return pairing;
}

// `pairing` as the calling device is shown it.
PairingRequest shownTo(const RouteRequest& route, FakeDriveState& state, PairingRequest pairing) {
  if (state.rewritePairing) state.rewritePairing(pairing, callingDevice(route, state).deviceId);
  return pairing;
}

FakeResponse forbidden(std::string message) {
  return FakeResponse::error(403, std::move(message), "FORBIDDEN");
}

// Whether `text` is strict base64url of exactly `length` bytes.
bool encodesBytes(const std::string& text, std::size_t length) {
  std::optional<Bytes> bytes = base64URLDecode(text);
  return bytes && bytes->size() == length;
}

FakeResponse createPairing(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> publicKey = bodyText(route, "devicePublicKey");
  std::optional<std::string> commitment = bodyText(route, "commitment");
  if (!publicKey || !commitment) return badRequest("devicePublicKey and commitment are required");
  if (!encodesBytes(*publicKey, Pairing::publicKeyLength) || !encodesBytes(*commitment, 32)) {
    return badRequest("devicePublicKey or commitment is malformed");
  }
  PairingRequest pairing{};
  pairing.id = state.newId();
  pairing.deviceId = callingDevice(route, state).deviceId;
  pairing.devicePublicKey = *publicKey;
  pairing.commitment = *commitment;
  pairing.status = PairingStatus::pending();
  pairing.expiresAt = state.now + kPairingLifetime;
  pairing.createdAt = state.now;
  state.pairings.emplace(pairing.id, pairing);
  return modelResponse(CreatedPairing{pairing.id, pairing.expiresAt});
}

FakeResponse listPairings(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> wanted = queryValue(route, "status");
  const std::string& caller = callingDevice(route, state).deviceId;
  std::vector<PairingRequest> listed;
  for (auto& [id, pairing] : state.pairings) {
    const PairingStatus& status = current(pairing, state).status;
    bool matches = !wanted || (*wanted == "open" ? status.isOpen() : status.rawValue == *wanted);
    if (matches && pairing.deviceId != caller) listed.push_back(shownTo(route, state, pairing));
  }
  return itemsResponse(std::move(listed));
}

// What one step does to a request in its expected state; an answer refuses the step and leaves the
// request as it was.
using Change = std::function<std::optional<FakeResponse>(PairingRequest&, const std::string&)>;

// Moves pairing `captures[0]` from one of `from` (any open state when empty) to `to` once `change`
// accepts the caller's request.
FakeResponse step(const RouteRequest& route, FakeDriveState& state, std::vector<PairingStatus> from,
                  const PairingStatus& to, const Change& change) {
  auto found = state.pairings.find(route.captures[0]);
  if (found == state.pairings.end()) {
    return FakeResponse::error(404, "Pairing not found", "NOT_FOUND");
  }
  PairingRequest& pairing = current(found->second, state);
  if (pairing.status == PairingStatus::expired()) {
    return FakeResponse::error(410, "Pairing expired", "PAIRING_EXPIRED");
  }
  bool expected = from.empty() ? pairing.status.isOpen()
                               : std::ranges::find(from, pairing.status) != from.end();
  if (!expected) {
    return FakeResponse::error(409, "Pairing is " + pairing.status.rawValue, "PAIRING_STATE");
  }
  PairingRequest changed = pairing;
  if (std::optional<FakeResponse> refusal = change(changed, callingDevice(route, state).deviceId)) {
    return *refusal;
  }
  changed.status = to;
  pairing = std::move(changed);
  return modelResponse(shownTo(route, state, pairing));
}

std::optional<FakeResponse> respond(const RouteRequest& route, FakeDriveState&,
                                    PairingRequest& pairing, const std::string& caller) {
  if (caller == pairing.deviceId) return forbidden("A device cannot approve its own request");
  std::optional<std::string> key = bodyText(route, "approverPublicKey");
  if (!key || !encodesBytes(*key, Pairing::publicKeyLength)) {
    return badRequest("approverPublicKey is required");
  }
  pairing.approverPublicKey = *key;
  pairing.approverDeviceId = caller;
  return std::nullopt;
}

std::optional<FakeResponse> reveal(const RouteRequest& route, FakeDriveState&,
                                   PairingRequest& pairing, const std::string& caller) {
  if (caller != pairing.deviceId) return forbidden("Only the requesting device reveals");
  std::optional<std::string> nonce = bodyText(route, "nonce");
  if (!nonce) return badRequest("nonce is required");
  std::optional<Bytes> nonceBytes = base64URLDecode(*nonce);
  std::optional<Bytes> key = base64URLDecode(pairing.devicePublicKey);
  std::optional<Bytes> commitment = base64URLDecode(pairing.commitment);
  try {
    if (!nonceBytes || !key || !commitment) throw E2ECryptoError::commitment();
    Pairing::verifyCommitment(*commitment, *key, *nonceBytes);
  } catch (const E2ECryptoError&) {
    return FakeResponse::error(400, "The nonce does not open the commitment",
                               "COMMITMENT_MISMATCH");
  }
  pairing.nonce = *nonce;
  return std::nullopt;
}

std::optional<FakeResponse> approve(const RouteRequest& route, FakeDriveState& state,
                                    PairingRequest& pairing, const std::string& caller) {
  if (caller != pairing.approverDeviceId) return forbidden("Only the responding device approves");
  if (!provesOwnership(route, state)) return invalidProof();
  std::optional<std::string> wrap = bodyText(route, "wrap");
  if (!wrap || !pairing.approverPublicKey) return badRequest("wrap is required");
  std::optional<std::int64_t> keyVersion;
  if (state.keyBundle) keyVersion = state.keyBundle->keyVersion;
  pairing.grant = DeviceGrantPayload{*pairing.approverPublicKey, *wrap, keyVersion};
  if (DeviceKeys* requester = state.deviceWithId(pairing.deviceId)) {
    requester->publicKey = pairing.devicePublicKey;
    requester->grant = pairing.grant;
  }
  return std::nullopt;
}

// Installs `method` "keys/pairing/<id>/<action>" as one step.
void addStep(FakeDriveServer& server, const std::string& action, std::vector<PairingStatus> from,
             const PairingStatus& to,
             std::function<std::optional<FakeResponse>(const RouteRequest&, FakeDriveState&,
                                                       PairingRequest&, const std::string&)>
                 change) {
  server.addRoute("POST", "keys/pairing/([^/]+)/" + action, true,
                  [from, to, change](const RouteRequest& route, FakeDriveState& state) {
                    return step(route, state, from, to,
                                [&](PairingRequest& pairing, const std::string& caller) {
                                  return change(route, state, pairing, caller);
                                });
                  });
}

}  // namespace

void installKeyRoutes(FakeDriveServer& server) {
  installAccountKeyRoutes(server);
  server.addRoute("POST", "keys/pairing", true, createPairing);
  server.addRoute("GET", "keys/pairing", true, listPairings);
  server.addRoute("GET", "keys/pairing/([^/]+)", true,
                  [](const RouteRequest& route, FakeDriveState& state) {
                    auto found = state.pairings.find(route.captures[0]);
                    if (found == state.pairings.end()) {
                      return FakeResponse::error(404, "Pairing not found", "NOT_FOUND");
                    }
                    return modelResponse(shownTo(route, state, current(found->second, state)));
                  });
  addStep(server, "respond", {PairingStatus::pending()}, PairingStatus::responded(), respond);
  addStep(server, "reveal", {PairingStatus::responded()}, PairingStatus::revealed(), reveal);
  addStep(server, "approve", {PairingStatus::revealed()}, PairingStatus::approved(), approve);
  addStep(server, "deny", {}, PairingStatus::denied(),
          [](const RouteRequest&, FakeDriveState&, PairingRequest&, const std::string&) {
            return std::optional<FakeResponse>();
          });
}

}  // namespace varnel::testing
