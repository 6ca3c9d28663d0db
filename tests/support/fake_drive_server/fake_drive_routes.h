// tests/support/fake_drive_server/fake_drive_routes.h
//
// The route areas of the fake drive server, one file each, and the helpers they share. Each
// install function adds its routes to a server; the server installs all of them at start.

#ifndef TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_DRIVE_ROUTES_H_
#define TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_DRIVE_ROUTES_H_

#include <optional>
#include <string>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "Varnel/models/items_response.h"
#include "tests/support/fake_drive_server/fake_drive_server.h"

namespace varnel::testing {

// "auth/...": sign-in and sign-up, token refresh (rotating the pair), sign-out, the current user,
// and the desktop authorization with its code exchange (auth_routes.cc says how they behave).
void installAuthRoutes(FakeDriveServer& server);
// "nodes...", "downloads/urls": listing with paging, fetch with path, folders, update, trash,
// restore, download addresses.
void installNodeRoutes(FakeDriveServer& server);
// "trash", "search", "recent", "me/storage", "billing/me", "devices".
void installAccountRoutes(FakeDriveServer& server);
// "shares...".
void installShareRoutes(FakeDriveServer& server);
// "uploads...": upload sessions, their part addresses, completion and abort (upload_routes.cc).
void installUploadRoutes(FakeDriveServer& server);
// "keys/...": the key bundle, device keys, recovery, reset and pairing requests.
void installKeyRoutes(FakeDriveServer& server);
// "diagnostics": reports taken with or without a session (diagnostics_routes.cc).
void installDiagnosticsRoutes(FakeDriveServer& server);
// "sync/events": the event stream, played by the server's FakeEventStream.
void installSyncEventRoutes(FakeDriveServer& server);
// The account-key part of "keys/...": the key bundle, set-up, device keys, recovery, disabling,
// reset code and reset, with the owner-proof check.
void installAccountKeyRoutes(FakeDriveServer& server);
// "sync/changes": the change feed over the state's change log.
void installChangeFeedRoutes(FakeDriveServer& server);

// A 200 (or `status`) answer with the wire JSON of `value`.
template <typename T>
FakeResponse modelResponse(const T& value, int status = 200) {
  return FakeResponse::json(status, APICoding::encodeJSON(value));
}

// {"items": [...]} of `values`.
template <typename T>
FakeResponse itemsResponse(std::vector<T> values) {
  return modelResponse(ItemsResponse<T>{std::move(values)});
}

// The request body decoded as `T`; none when it is no such JSON.
template <typename T>
std::optional<T> decodeBody(const RouteRequest& route) {
  try {
    return APICoding::decode<T>(route.request.body);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

// The text member `key` of the JSON body; none when absent or not text.
std::optional<std::string> bodyText(const RouteRequest& route, const std::string& key);

// Keeps the request's "X-Key-Proof" as the state's `lastKeyProof`, when it carries one, and returns
// it.
std::optional<std::string> keepKeyProof(const RouteRequest& route, FakeDriveState& state);

// The registration of the device that sent the request (by its bearer token).
DeviceKeys& callingDevice(const RouteRequest& route, FakeDriveState& state);

// Whether the request carries the owner proof of the account's keys: "X-Key-Proof" whose SHA-256
// is the bundle's ownerProofHash. Keeps the header as `lastKeyProof`.
bool provesOwnership(const RouteRequest& route, FakeDriveState& state);
// The refusal of a missing or wrong owner proof: 403 INVALID_KEY_PROOF.
FakeResponse invalidProof();

// The value of the first query item named `name`.
std::optional<std::string> queryValue(const RouteRequest& route, std::string_view name);

// The standard refusal of a malformed body.
FakeResponse badRequest(std::string message);

// Whether a live node in folder `parentId` (none: the root) other than `self` carries the plain
// name `plainName` (when given) or else the name hash `nameHmac`: the rule by which names
// conflict among siblings.
bool siblingNameTaken(const FakeDriveState& state, const std::optional<std::string>& parentId,
                      const std::optional<std::string>& plainName,
                      const std::optional<std::string>& nameHmac, const std::string& self);

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FAKE_DRIVE_SERVER_FAKE_DRIVE_ROUTES_H_
