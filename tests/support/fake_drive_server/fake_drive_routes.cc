/*
 * Reads what route handlers need out of a request and builds their common refusals. The body and
 * query readers answer none for a missing value and leave the choice of status to the handler. The
 * key proof helpers also write to the state, which keeps the last proof header seen whether or not
 * it is correct.
 */
#include "tests/support/fake_drive_server/fake_drive_routes.h"

#include "Varnel/crypto/encoding.h"
#include "Varnel/platform/openssl/sha256.h"

namespace varnel::testing {

std::optional<std::string> bodyText(const RouteRequest& route, const std::string& key) {
  // A body that does not parse gives a discarded value, not an exception, and so fails the object
  // test too.
  nlohmann::json body = route.request.json();
  if (!body.is_object()) return std::nullopt;
  auto member = body.find(key);
  if (member == body.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::string> queryValue(const RouteRequest& route, std::string_view name) {
  for (const auto& [itemName, value] : route.request.query) {
    if (itemName == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> keepKeyProof(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string_view> header = route.request.headers.value("X-Key-Proof");
  if (!header) return std::nullopt;
  state.lastKeyProof = std::string(*header);
  return state.lastKeyProof;
}

DeviceKeys& callingDevice(const RouteRequest& route, FakeDriveState& state) {
  std::string_view authorization = route.request.headers.value("Authorization").value_or("");
  if (authorization.starts_with("Bearer ")) authorization.remove_prefix(7);
  return state.deviceFor(authorization);
}

bool provesOwnership(const RouteRequest& route, FakeDriveState& state) {
  // This comes first so that the header is kept even when there is no key bundle to check it
  // against.
  std::optional<std::string> header = keepKeyProof(route, state);
  if (!header || !state.keyBundle) return false;
  std::optional<Bytes> proof = base64URLDecode(*header);
  std::optional<Bytes> expected = base64URLDecode(state.keyBundle->ownerProofHash);
  // The hash is taken over the decoded bytes, not the header's text; if either side does not
  // decode, the answer is false.
  return proof && expected && constantTimeEqual(sha256(*proof), *expected);
}

FakeResponse invalidProof() {
  return FakeResponse::error(403, "Invalid key proof", "INVALID_KEY_PROOF");
}

FakeResponse badRequest(std::string message) {
  return FakeResponse::error(400, std::move(message), "BAD_REQUEST");
}

}  // namespace varnel::testing
