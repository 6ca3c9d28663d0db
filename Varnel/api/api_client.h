// Varnel/api/api_client.h
//
// The one HTTP pipeline through which the library talks to the drive's REST API. Endpoint
// operations describe their call as a Request; the client builds the HTTP request, adds the bearer
// token, sends it, repairs one expired access token through its TokenRefresher, turns every
// failure into one error model and decodes the answer.
//
// Failure model of every sending operation:
//   - APIError: the server answered with a status outside 200-299; `status` is the HTTP status,
//     `message` and `code` come from the JSON body (or the status's reason phrase and no code when
//     the body is no error object), `retryAfter` from the "Retry-After" field.
//   - APIClientError::notSignedIn: an authenticated call without stored tokens (nothing is sent),
//     a refresh token the server refused, or a second 401 on a "keys/" path.
//   - APIClientError::invalidResponse: a successful answer that does not decode (`send`).
//   - TransportError: no answer came (offline, time-out, connection lost, cancelled), or the
//     answer was not one the client takes: no valid HTTP (`badServerResponse`), or a body past
//     the client's bound (`dataLengthExceedsMaximum`, raised as soon as the count passes it).
//   - the token store's own errors, unchanged.
// Texts taken from an answer's body (an APIError's message, a decoding error) are cut to
// `kMaxErrorTextBytes`, so that a hostile server cannot make an error text of any size.
// Nothing is retried here but the one call after a refreshed token; callers decide with
// `isTransient` and `APIError::retryAfter` (retry_policy.h).
//
// The client is immutable after construction and safe to use from any number of threads; every
// sending operation blocks the calling thread until the answer is in and ends early, with
// TransportError::cancelled, when `stop` is requested.

#ifndef VARNEL_API_API_CLIENT_H_
#define VARNEL_API_API_CLIENT_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Varnel/api/api_client_error.h"
#include "Varnel/api/node_bodies.h"
#include "Varnel/api/request.h"
#include "Varnel/api/token_refresher.h"
#include "Varnel/api/token_store.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/models/api_error.h"
#include "Varnel/models/auth_response.h"
#include "Varnel/models/billing_info.h"
#include "Varnel/models/completed_part.h"
#include "Varnel/models/create_upload_payload.h"
#include "Varnel/models/device.h"
#include "Varnel/models/device_keys.h"
#include "Varnel/models/diagnostics_upload_response.h"
#include "Varnel/models/download_url.h"
#include "Varnel/models/drive_node.h"
#include "Varnel/models/drive_node_with_path.h"
#include "Varnel/models/items_response.h"
#include "Varnel/models/key_bundle.h"
#include "Varnel/models/pairing_request.h"
#include "Varnel/models/query_enumerations.h"
#include "Varnel/models/seal_share_payload.h"
#include "Varnel/models/share.h"
#include "Varnel/models/share_email_payload.h"
#include "Varnel/models/share_pending_response.h"
#include "Varnel/models/storage_usage.h"
#include "Varnel/models/sync_changes_response.h"
#include "Varnel/models/upload_session.h"
#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/http/http_transport.h"
#include "Varnel/platform/os/clock.h"

namespace varnel {

// The bounds of every API call, beside the idle time-out.
struct APIClientLimits {
  // The most body bytes an answer may bring: far above any body the API defines (a page of a
  // listing holds about a thousand nodes), so that only a broken or hostile server passes it.
  std::size_t maxAnswerBytes = 8 * 1024 * 1024;
  // How long one HTTP exchange may take in all, however steadily bytes arrive (a request's own
  // earlier deadline still applies).
  std::chrono::nanoseconds totalTimeout = std::chrono::minutes(5);
};

class APIClient final {
 public:
  // The idle time-out of every request the client builds.
  static constexpr std::chrono::seconds kRequestTimeout{60};
  // The most bytes of an error text taken from an answer's body.
  static constexpr std::size_t kMaxErrorTextBytes = 1024;

  // `lockFile`: the file through which processes take turns to refresh tokens (the app group's
  // "auth.lock"); none for a client alone. `onSignedOut` runs when the server refuses the refresh
  // token. `clock` gives the time against which "Retry-After" dates are read. `limits` bound every
  // call's answer and duration.
  APIClient(Url baseURL, std::shared_ptr<TokenStore> tokenStore,
            std::shared_ptr<HTTPTransport> session,
            std::optional<std::filesystem::path> lockFile = std::nullopt,
            std::function<void()> onSignedOut = {},
            std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>(),
            APIClientLimits limits = {});
  ~APIClient();

  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const Url& baseURL() const { return baseURL_; }
  TokenStore& tokenStore() const { return *tokenStore_; }
  HTTPTransport& session() const { return *session_; }
  TokenRefresher& refresher() const { return *refresher_; }

  // True when the token store holds a pair; a store that throws counts as signed out.
  bool isSignedIn() const;

  // The HTTP request of `request`: the path appended to the base address (characters that a path
  // cannot hold, "?" and "#" among them, percent-encoded), the query items when there are any,
  // "Accept: application/json", the extra header fields (replacing fields of the same name), and
  // the body with "Content-Type: application/json" when there is one. Idle time-out 60 s; as the
  // total limit the limits' total time-out from now, or the request's deadline when it is
  // earlier; the limits' answer bound.
  HTTPRequest makeURLRequest(const Request& request) const;

  // Sends `request` and returns the body of its 2xx answer. Authenticated calls carry the stored
  // access token and, after a 401, ask the refresher for a new pair and send once more.
  Bytes perform(const Request& request, bool authenticated, std::stop_token stop = {}) const;

  // Sends `request` as it is and returns the body of a 2xx answer; any other status becomes an
  // APIError as described above.
  Bytes transmit(const HTTPRequest& request, std::stop_token stop = {}) const;

  // `perform`, then the answer decoded as `Answer` (an optional answer reads JSON null as none).
  // A body that does not decode fails with APIClientError::invalidResponse whose text is the
  // request path, ": " and the decoding error.
  template <typename Answer>
  Answer send(const Request& request, bool authenticated, std::stop_token stop = {}) const {
    Bytes body = perform(request, authenticated, std::move(stop));
    try {
      return APICoding::decode<Answer>(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    } catch (const DecodingError& error) {
      throw APIClientError::invalidResponse(request.path + ": " +
                                            cutErrorText(error.what(), kMaxErrorTextBytes));
    }
  }

  // POST "auth/refresh" with {"refreshToken": ...}, unauthenticated; the new pair, not saved.
  AuthTokens refreshTokens(const std::string& refreshToken, std::stop_token stop = {}) const;

  // Account and sign-in (api_client_auth.cc). The operations that obtain tokens save them in the
  // token store before they return, so that every process sharing the store is signed in; when the
  // save fails, the operation fails with the store's error and the answer is dropped. A refusal of
  // the server is an APIError, and nothing is saved then.

  // POST "auth/sign-in" with {"email", "password"}, unauthenticated.
  AuthResponse signIn(const std::string& email, const std::string& password,
                      std::stop_token stop = {}) const;

  // POST "auth/sign-up" with {"name", "email", "password"}, unauthenticated.
  AuthResponse signUp(const std::string& name, const std::string& email,
                      const std::string& password, std::stop_token stop = {}) const;

  // Ends the session: when a pair is stored, POST "auth/sign-out" (authenticated) with the refresh
  // token of the pair that the call goes out with (after a refresh, the new one, so that the token
  // the server revokes is the one the store held); then clears the store in every case. The
  // outcome of the call is not reported: only a store that cannot be read or cleared fails this.
  void signOut(std::stop_token stop = {}) const;

  // GET "auth/me", authenticated.
  User fetchCurrentUser(std::stop_token stop = {}) const;

  // POST "auth/desktop/authorize" with {"codeChallenge", "deviceName"}, authenticated: approves a
  // desktop sign-in from this signed-in client; returns the one-time code.
  std::string authorizeDesktop(const std::string& codeChallenge, const std::string& deviceName,
                               std::stop_token stop = {}) const;

  // POST "auth/desktop/token" with {"code", "codeVerifier"} and "appVersion" only when given,
  // unauthenticated.
  AuthResponse exchangeDesktopCode(const std::string& code, const std::string& codeVerifier,
                                   const std::optional<std::string>& appVersion = std::nullopt,
                                   std::stop_token stop = {}) const;

  // Forces a refresh of the stored pair through the refresher (with the stored access token as
  // the stale one). Throws APIClientError::notSignedIn when nothing is stored, and what
  // TokenRefresher::refresh throws.
  void refreshSession(std::stop_token stop = {}) const;

  // Endpoint operations. Every one is authenticated and fails as the pipeline above fails; an
  // identifier argument is percent-encoded as one path segment. Operations that return nothing
  // succeed on any 2xx answer and drop its body. Bodies that cannot be written (text that is not
  // UTF-8) fail the call before anything is sent.

  // Nodes: GET "nodes" with "parentId" (the identifier or "root"), then "sort" and "order" when
  // given.
  std::vector<DriveNode> listChildren(const std::optional<std::string>& parentId,
                                      std::optional<DriveSortField> sort = std::nullopt,
                                      std::optional<DriveSortOrder> order = std::nullopt,
                                      std::stop_token stop = {}) const;
  DriveNodeWithPath fetchNode(const std::string& id, std::stop_token stop = {}) const;
  DriveNode createPlainFolder(const std::optional<std::string>& parentId, const std::string& name,
                              std::stop_token stop = {}) const;
  DriveNode createFolder(const std::optional<std::string>& parentId, const NodeName& name,
                         std::stop_token stop = {}) const;
  DriveNode renameNode(const std::string& id, const std::optional<std::string>& name,
                       const std::optional<ParentReference>& parent,
                       std::stop_token stop = {}) const;
  DriveNode moveNode(const std::string& id, const std::optional<NodeName>& name,
                     const std::optional<ParentReference>& parent, std::stop_token stop = {}) const;
  void trashNode(const std::string& id, std::stop_token stop = {}) const;
  // With a name, POST of a NameBody; without, a POST without body.
  DriveNode restoreNode(const std::string& id, const std::optional<NodeName>& name,
                        std::stop_token stop = {}) const;
  DownloadURL fetchDownloadURL(const std::string& id, DownloadDisposition disposition,
                               std::stop_token stop = {}) const;
  std::vector<DownloadURL> fetchDownloadURLs(const std::vector<std::string>& ids,
                                             std::stop_token stop = {}) const;

  // The requests that createFolder, moveNode, trashNode and restoreNode send, for callers that
  // send them through `perform` or `send` themselves (with a deadline of their own). Throw as the
  // operations do when a body cannot be written.
  static Request createFolderRequest(const std::optional<std::string>& parentId,
                                     const NodeName& name);
  static Request moveNodeRequest(const std::string& id, const std::optional<NodeName>& name,
                                 const std::optional<ParentReference>& parent);
  static Request trashNodeRequest(const std::string& id);
  static Request restoreNodeRequest(const std::string& id, const std::optional<NodeName>& name);

  // Trash.
  std::vector<DriveNode> listTrash(std::stop_token stop = {}) const;
  void deleteTrashedNode(const std::string& id, std::stop_token stop = {}) const;
  void emptyTrash(std::stop_token stop = {}) const;

  // Uploads.
  UploadSession createUpload(const CreateUploadPayload& payload, std::stop_token stop = {}) const;
  UploadPartsResponse fetchUploadPartURLs(const std::string& uploadId,
                                          const std::vector<std::int64_t>& partNumbers,
                                          std::stop_token stop = {}) const;
  CompleteUploadResponse completeUpload(const std::string& uploadId,
                                        const CompleteUploadPayload& payload,
                                        std::stop_token stop = {}) const;
  void abortUpload(const std::string& uploadId, std::stop_token stop = {}) const;

  // Change feed, search, recent items, account.
  SyncChangesResponse fetchSyncChanges(std::int64_t cursor,
                                       std::optional<std::int64_t> limit = std::nullopt,
                                       std::stop_token stop = {}) const;
  std::vector<DriveNode> searchNodes(const std::string& query,
                                     std::optional<std::int64_t> limit = std::nullopt,
                                     std::stop_token stop = {}) const;
  std::vector<DriveNode> listRecent(std::optional<std::int64_t> limit = std::nullopt,
                                    std::stop_token stop = {}) const;
  StorageUsage fetchStorageUsage(std::stop_token stop = {}) const;
  BillingInfo fetchBilling(std::stop_token stop = {}) const;
  std::vector<Device> listDevices(std::stop_token stop = {}) const;
  void removeDevice(const std::string& id, std::stop_token stop = {}) const;

  // The request of the server-sent event stream, not sent: GET "sync/events" with the stored
  // access token, "Accept: text/event-stream" and an idle time-out of one day, with neither a
  // total limit nor a bound on the answer (the stream lasts as long as the connection, and its
  // reader bounds its lines and events). Send it with `session().stream`. No refresh happens here.
  // Throws APIClientError::notSignedIn without stored tokens, and the store's errors.
  HTTPRequest eventStreamRequest() const;

  // Shares.
  std::vector<Share> listShares(std::stop_token stop = {}) const;
  Share createShare(const std::string& nodeId, const std::optional<Date>& expiresAt,
                    std::stop_token stop = {}) const;
  Share createUploadShare(const std::string& uploadId, const std::optional<Date>& expiresAt,
                          std::stop_token stop = {}) const;
  // None for a JSON null answer and for a 404.
  std::optional<Share> fetchShareForNode(const std::string& nodeId,
                                         std::stop_token stop = {}) const;
  Share sealShare(const std::string& id, const SealSharePayload& payload,
                  std::stop_token stop = {}) const;
  void putSharePayload(const std::string& id, std::int64_t generation, const std::string& payload,
                       const std::optional<std::string>& versionId,
                       std::stop_token stop = {}) const;
  PutShareItemsResponse putShareItems(const std::string& id, std::int64_t generation,
                                      const std::vector<ShareItemSeal>& items,
                                      std::stop_token stop = {}) const;
  SharePendingResponse fetchPendingShares(std::stop_token stop = {}) const;
  // Always sends "expiresAt"; null removes the expiry.
  Share updateShare(const std::string& id, const std::optional<Date>& expiresAt,
                    std::stop_token stop = {}) const;
  void deleteShare(const std::string& id, std::stop_token stop = {}) const;
  ShareEmailResponse emailShare(const std::string& id, const ShareEmailPayload& payload,
                                std::stop_token stop = {}) const;

  // Keys and pairing. `proof` is the account's owner proof, sent as "X-Key-Proof" in unpadded
  // base64url.
  // None for a JSON null answer and for a 404.
  std::optional<KeyBundle> fetchKeyBundle(std::stop_token stop = {}) const;
  KeyBundle setUpKeys(const KeySetupPayload& payload, std::stop_token stop = {}) const;
  DeviceKeys fetchDeviceKeys(std::stop_token stop = {}) const;
  // The grant goes without its key version.
  DeviceKeys putDeviceKeys(const std::string& publicKey, const DeviceGrantPayload& grant,
                           ByteView proof, std::stop_token stop = {}) const;
  void putRecoveryWrap(const std::string& recoveryWrap, ByteView proof,
                       std::stop_token stop = {}) const;
  DisableKeysResponse disableKeys(ByteView proof, std::stop_token stop = {}) const;
  ResetCodeResponse requestKeyResetCode(std::stop_token stop = {}) const;
  void resetKeys(const std::string& emailCode, std::stop_token stop = {}) const;
  CreatedPairing createPairing(const std::string& devicePublicKey, const std::string& commitment,
                               std::stop_token stop = {}) const;
  std::vector<PairingRequest> listOpenPairings(std::stop_token stop = {}) const;
  PairingRequest fetchPairing(const std::string& id, std::stop_token stop = {}) const;
  PairingRequest respondToPairing(const std::string& id, const std::string& approverPublicKey,
                                  std::stop_token stop = {}) const;
  PairingRequest revealPairing(const std::string& id, const std::string& nonce,
                               std::stop_token stop = {}) const;
  PairingRequest approvePairing(const std::string& id, const std::string& wrap, ByteView proof,
                                std::stop_token stop = {}) const;
  PairingRequest denyPairing(const std::string& id, std::stop_token stop = {}) const;

  // Diagnostics. POST "diagnostics" with `report` (a DiagnosticsPayload of Varnel/diagnostics/,
  // which lies above this client, hence the template) written compactly with the API's JSON
  // set-up; returns the "id" of the answer. A report that cannot be written (text that is not
  // UTF-8) throws std::invalid_argument, and nothing is sent.
  //
  // Authentication is optional: the first attempt is signed in when the token store holds a
  // pair, and anonymous when it holds none or fails. A signed-in attempt that fails with an
  // APIError whose status is not 401 throws it, and nothing more is sent. Any other failure of
  // it (a 401 that the refresh and the one repetition did not cure, a refused refresh, the tokens
  // gone, the store's error, a transport failure, an answer that does not decode) sends the same
  // body once more without "Authorization", and that attempt's outcome is the upload's. An
  // anonymous attempt throws its failure unchanged. So one upload sends at most three requests:
  // two signed in, one anonymous. Keeps no state: a failed upload can simply be called again.
  template <FieldCoded Report>
  std::string uploadDiagnostics(const Report& report, std::stop_token stop = {}) const {
    return sendDiagnostics(Request::post("diagnostics", report), std::move(stop));
  }

 private:
  // The attempts of uploadDiagnostics for its written request.
  std::string sendDiagnostics(const Request& request, std::stop_token stop) const;

  // The items of an ItemsResponse answer.
  template <typename Element>
  std::vector<Element> sendForItems(const Request& request, std::stop_token stop) const {
    return send<ItemsResponse<Element>>(request, true, std::move(stop)).items;
  }

  // The decoded answer; none for JSON null and for an APIError with status 404.
  template <typename Answer>
  std::optional<Answer> sendOrNoneOn404(const Request& request, std::stop_token stop) const;

  // The authenticated send with its one refresh: `build` makes the request from the token pair it
  // goes out with (the stored pair, then the refreshed one), so that a body can carry a token of
  // the pair that is current when it is sent.
  Bytes performAuthenticated(const std::function<Request(const AuthTokens&)>& build,
                             const std::stop_token& stop) const;
  // Sends `request` unauthenticated, saves the tokens of its AuthResponse and returns it.
  AuthResponse signInWith(const Request& request, const std::stop_token& stop) const;
  Bytes transmitWithTokens(const Request& request, const AuthTokens& tokens,
                           const std::stop_token& stop) const;

  const Url baseURL_;
  const std::shared_ptr<TokenStore> tokenStore_;
  const std::shared_ptr<HTTPTransport> session_;
  const std::unique_ptr<TokenRefresher> refresher_;
  const std::shared_ptr<const Clock> clock_;
  const APIClientLimits limits_;
};

template <typename Answer>
std::optional<Answer> APIClient::sendOrNoneOn404(const Request& request,
                                                 std::stop_token stop) const {
  try {
    return send<std::optional<Answer>>(request, true, std::move(stop));
  } catch (const APIError& error) {
    if (error.status == 404) return std::nullopt;
    throw;
  }
}

}  // namespace varnel

#endif  // VARNEL_API_API_CLIENT_H_
