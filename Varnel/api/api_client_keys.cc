// The key and pairing endpoints.

#include <map>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/api/key_bodies.h"
#include "Varnel/platform/base/base64.h"

namespace varnel {
namespace {

using TextBody = std::map<std::string, std::string>;

// Adds the owner proof in its unpadded base64url form.
Request withProof(Request request, ByteView proof) {
  // Assigning through the subscript replaces a proof header that the request already carries, so
  // there is one value for this name at most.
  request.headers["X-Key-Proof"] =
      base64Encode(proof, Base64Alphabet::url, Base64Padding::unpadded);
  return request;
}

// Only the id is escaped. The suffix is appended as it stands, so its slash stays a separator:
// "p1" with "/approve" gives "keys/pairing/p1/approve". Pass fixed text as the suffix, never
// caller data.
std::string pairingPath(const std::string& id, std::string_view suffix = "") {
  return "keys/pairing/" + escapePathSegment(id) + std::string(suffix);
}

}  // namespace

// A 404 is an ordinary answer here and comes back as nothing, so callers must tell an absent
// bundle from a thrown failure.
std::optional<KeyBundle> APIClient::fetchKeyBundle(std::stop_token stop) const {
  return sendOrNoneOn404<KeyBundle>(Request::bare("GET", "keys/bundle"), std::move(stop));
}

KeyBundle APIClient::setUpKeys(const KeySetupPayload& payload, std::stop_token stop) const {
  return send<KeyBundle>(Request::post("keys/setup", payload), true, std::move(stop));
}

DeviceKeys APIClient::fetchDeviceKeys(std::stop_token stop) const {
  return send<DeviceKeys>(Request::bare("GET", "keys/device"), true, std::move(stop));
}

DeviceKeys APIClient::putDeviceKeys(const std::string& publicKey, const DeviceGrantPayload& grant,
                                    ByteView proof, std::stop_token stop) const {
  // The grant is rebuilt with only the approver key and the wrap. Whatever the caller left in its
  // third member is dropped and goes into the body as none.
  DeviceKeysBody body{publicKey,
                      DeviceGrantPayload{grant.approverPublicKey, grant.wrap, std::nullopt}};
  // The proof travels in a header beside the body, so a change to the body's fields leaves it
  // alone.
  return send<DeviceKeys>(withProof(Request::withBody("PUT", "keys/device", body), proof), true,
                          std::move(stop));
}

void APIClient::putRecoveryWrap(const std::string& recoveryWrap, ByteView proof,
                                std::stop_token stop) const {
  TextBody body{{"recoveryWrap", recoveryWrap}};
  // `perform` stands in for `send` where the caller gets no decoded answer; a failure still shows
  // as an exception.
  perform(withProof(Request::withBody("PUT", "keys/recovery", body), proof), true, std::move(stop));
}

DisableKeysResponse APIClient::disableKeys(ByteView proof, std::stop_token stop) const {
  // There is no body at all, so the proof header is the only thing this call adds to the signed-in
  // request.
  return send<DisableKeysResponse>(withProof(Request::bare("POST", "keys/disable"), proof), true,
                                   std::move(stop));
}

ResetCodeResponse APIClient::requestKeyResetCode(std::stop_token stop) const {
  return send<ResetCodeResponse>(Request::bare("POST", "keys/reset/code"), true, std::move(stop));
}

// Unlike the calls that change or disable keys, this one takes no owner proof; the emailed code in
// the body takes its place. requestKeyResetCode is the call that asks for such a code.
void APIClient::resetKeys(const std::string& emailCode, std::stop_token stop) const {
  perform(Request::post("keys/reset", TextBody{{"emailCode", emailCode}}), true, std::move(stop));
}

// No pairing state is kept in this client. The later steps (respond, reveal, approve, deny) are
// tied together only by the id that the caller passes to each, and their order is not checked
// here.
CreatedPairing APIClient::createPairing(const std::string& devicePublicKey,
                                        const std::string& commitment, std::stop_token stop) const {
  TextBody body{{"devicePublicKey", devicePublicKey}, {"commitment", commitment}};
  return send<CreatedPairing>(Request::post("keys/pairing", body), true, std::move(stop));
}

std::vector<PairingRequest> APIClient::listOpenPairings(std::stop_token stop) const {
  return sendForItems<PairingRequest>(Request::bare("GET", "keys/pairing", {{"status", "open"}}),
                                      std::move(stop));
}

PairingRequest APIClient::fetchPairing(const std::string& id, std::stop_token stop) const {
  return send<PairingRequest>(Request::bare("GET", pairingPath(id)), true, std::move(stop));
}

PairingRequest APIClient::respondToPairing(const std::string& id,
                                           const std::string& approverPublicKey,
                                           std::stop_token stop) const {
  TextBody body{{"approverPublicKey", approverPublicKey}};
  return send<PairingRequest>(Request::post(pairingPath(id, "/respond"), body), true,
                              std::move(stop));
}

PairingRequest APIClient::revealPairing(const std::string& id, const std::string& nonce,
                                        std::stop_token stop) const {
  return send<PairingRequest>(Request::post(pairingPath(id, "/reveal"), TextBody{{"nonce", nonce}}),
                              true, std::move(stop));
}

PairingRequest APIClient::approvePairing(const std::string& id, const std::string& wrap,
                                         ByteView proof, std::stop_token stop) const {
  Request request = Request::post(pairingPath(id, "/approve"), TextBody{{"wrap", wrap}});
  // The proof is added after the body is built, and the request is moved through withProof to
  // avoid copying it.
  return send<PairingRequest>(withProof(std::move(request), proof), true, std::move(stop));
}

PairingRequest APIClient::denyPairing(const std::string& id, std::stop_token stop) const {
  // Denying needs neither a body nor a proof, in contrast to approvePairing, which carries both.
  return send<PairingRequest>(Request::bare("POST", pairingPath(id, "/deny")), true,
                              std::move(stop));
}

}  // namespace varnel
