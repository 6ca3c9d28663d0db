// The node, trash, download, upload, change-feed, search, recent-item, account and device
// endpoints, and the event-stream request.

#include <map>
#include <string>
#include <vector>

#include "Varnel/api/api_client.h"
#include "Varnel/models/closed_enumeration.h"

namespace varnel {
namespace {

// The id is escaped but the suffix is not, so "n1" with "/trash" gives "nodes/n1/trash" while a
// slash inside an id cannot add a path segment.
std::string nodePath(const std::string& id, std::string_view suffix = "") {
  return "nodes/" + escapePathSegment(id) + std::string(suffix);
}

// A query item whose value is `value` in decimal, or nothing when `value` is none.
void addNumber(std::vector<QueryItem>& query, std::string name, std::optional<std::int64_t> value) {
  // Zero is a value like any other and is sent as "0"; only none leaves the item out.
  if (value) query.push_back({std::move(name), std::to_string(*value)});
}

}  // namespace

std::vector<DriveNode> APIClient::listChildren(const std::optional<std::string>& parentId,
                                               std::optional<DriveSortField> sort,
                                               std::optional<DriveSortOrder> order,
                                               std::stop_token stop) const {
  // No parent means the top level, which the query spells as the word "root", so the `parentId`
  // item is present in either case.
  std::vector<QueryItem> query{{"parentId", parentId.value_or("root")}};
  // Sort and order are independent: each is sent only when given, and otherwise the choice is left
  // to the server. rawValue supplies the enumeration's wire text, which is copied into the string
  // that the item owns.
  if (sort) query.push_back({"sort", std::string(rawValue(*sort))});
  if (order) query.push_back({"order", std::string(rawValue(*order))});
  return sendForItems<DriveNode>(Request::bare("GET", "nodes", std::move(query)), std::move(stop));
}

DriveNodeWithPath APIClient::fetchNode(const std::string& id, std::stop_token stop) const {
  return send<DriveNodeWithPath>(Request::bare("GET", nodePath(id)), true, std::move(stop));
}

DriveNode APIClient::createPlainFolder(const std::optional<std::string>& parentId,
                                       const std::string& name, std::stop_token stop) const {
  // A shorthand for createFolder with an unencrypted name; callers that hold another kind of
  // NodeName call createFolder directly.
  return createFolder(parentId, NodeName::plain(name), std::move(stop));
}

// The four request builders from here on only describe a call and send nothing. They read no
// client state, and the methods that do send, such as createFolder and moveNode, go through them,
// so a path or body is changed in one place.
Request APIClient::createFolderRequest(const std::optional<std::string>& parentId,
                                       const NodeName& name) {
  return Request::post("nodes/folders", ParentAndName{parentId, name});
}

Request APIClient::moveNodeRequest(const std::string& id, const std::optional<NodeName>& name,
                                   const std::optional<ParentReference>& parent) {
  // Renaming and moving are one PATCH. Both optionals are handed on as they are, so a caller can
  // give a name, a parent or both, and a none is not replaced by a default here.
  return Request::withBody("PATCH", nodePath(id), UpdateNodeBody{name, parent});
}

Request APIClient::trashNodeRequest(const std::string& id) {
  return Request::bare("POST", nodePath(id, "/trash"));
}

Request APIClient::restoreNodeRequest(const std::string& id, const std::optional<NodeName>& name) {
  std::string path = nodePath(id, "/restore");
  // The name decides the form of the request, not the path: with one, the POST carries it in a
  // body; without one, the POST has no body, rather than a body with an empty name.
  return name ? Request::post(path, NameBody{*name}) : Request::bare("POST", path);
}

DriveNode APIClient::createFolder(const std::optional<std::string>& parentId, const NodeName& name,
                                  std::stop_token stop) const {
  return send<DriveNode>(createFolderRequest(parentId, name), true, std::move(stop));
}

DriveNode APIClient::renameNode(const std::string& id, const std::optional<std::string>& name,
                                const std::optional<ParentReference>& parent,
                                std::stop_token stop) const {
  // Stays none unless a name was given, so a pure move does not turn into a rename. An empty
  // string still counts as a given name and is passed on.
  std::optional<NodeName> plain;
  if (name) plain = NodeName::plain(*name);
  return moveNode(id, plain, parent, std::move(stop));
}

DriveNode APIClient::moveNode(const std::string& id, const std::optional<NodeName>& name,
                              const std::optional<ParentReference>& parent,
                              std::stop_token stop) const {
  // Also the route that renameNode takes, so a change here affects plain renames as well.
  return send<DriveNode>(moveNodeRequest(id, name, parent), true, std::move(stop));
}

void APIClient::trashNode(const std::string& id, std::stop_token stop) const {
  // The answer is not returned, whereas restoreNode hands back the node that the server sends.
  perform(trashNodeRequest(id), true, std::move(stop));
}

DriveNode APIClient::restoreNode(const std::string& id, const std::optional<NodeName>& name,
                                 std::stop_token stop) const {
  return send<DriveNode>(restoreNodeRequest(id, name), true, std::move(stop));
}

DownloadURL APIClient::fetchDownloadURL(const std::string& id, DownloadDisposition disposition,
                                        std::stop_token stop) const {
  // The disposition is always sent, in its wire text, so no server default comes into play.
  Request request = Request::bare("GET", nodePath(id, "/download"),
                                  {{"disposition", std::string(rawValue(disposition))}});
  return send<DownloadURL>(request, true, std::move(stop));
}

std::vector<DownloadURL> APIClient::fetchDownloadURLs(const std::vector<std::string>& ids,
                                                      std::stop_token stop) const {
  // The one-entry map makes an object with the single key "ids". The list is not checked, so an
  // empty one is still sent, and duplicates stay in it.
  std::map<std::string, std::vector<std::string>> body{{"ids", ids}};
  return sendForItems<DownloadURL>(Request::post("downloads/urls", body), std::move(stop));
}

std::vector<DriveNode> APIClient::listTrash(std::stop_token stop) const {
  return sendForItems<DriveNode>(Request::bare("GET", "trash"), std::move(stop));
}

void APIClient::deleteTrashedNode(const std::string& id, std::stop_token stop) const {
  // The path starts with "trash/" and not with nodePath. The id segment is what separates this
  // from emptyTrash, which sends DELETE to the bare "trash" path and so names no single node.
  perform(Request::bare("DELETE", "trash/" + escapePathSegment(id)), true, std::move(stop));
}

void APIClient::emptyTrash(std::stop_token stop) const {
  perform(Request::bare("DELETE", "trash"), true, std::move(stop));
}

UploadSession APIClient::createUpload(const CreateUploadPayload& payload,
                                      std::stop_token stop) const {
  return send<UploadSession>(Request::post("uploads", payload), true, std::move(stop));
}

UploadPartsResponse APIClient::fetchUploadPartURLs(const std::string& uploadId,
                                                   const std::vector<std::int64_t>& partNumbers,
                                                   std::stop_token stop) const {
  // The part numbers go out in the caller's order and without a range check.
  std::map<std::string, std::vector<std::int64_t>> body{{"partNumbers", partNumbers}};
  return send<UploadPartsResponse>(
      Request::post("uploads/" + escapePathSegment(uploadId) + "/parts", body), true,
      std::move(stop));
}

CompleteUploadResponse APIClient::completeUpload(const std::string& uploadId,
                                                 const CompleteUploadPayload& payload,
                                                 std::stop_token stop) const {
  // The upload id is in the path and the payload holds the rest, so the two must belong to the
  // same upload; nothing here compares them.
  return send<CompleteUploadResponse>(
      Request::post("uploads/" + escapePathSegment(uploadId) + "/complete", payload), true,
      std::move(stop));
}

void APIClient::abortUpload(const std::string& uploadId, std::stop_token stop) const {
  perform(Request::bare("DELETE", "uploads/" + escapePathSegment(uploadId)), true, std::move(stop));
}

SyncChangesResponse APIClient::fetchSyncChanges(std::int64_t cursor,
                                                std::optional<std::int64_t> limit,
                                                std::stop_token stop) const {
  std::vector<QueryItem> query;
  // The cursor is a plain number that converts to a filled optional, so it is always sent, even
  // when it is 0. For cursor 0 and limit 50 the items are cursor=0 and limit=50; with no limit
  // only cursor=0 remains.
  addNumber(query, "cursor", cursor);
  addNumber(query, "limit", limit);
  return send<SyncChangesResponse>(Request::bare("GET", "sync/changes", std::move(query)), true,
                                   std::move(stop));
}

std::vector<DriveNode> APIClient::searchNodes(const std::string& query,
                                              std::optional<std::int64_t> limit,
                                              std::stop_token stop) const {
  // The search text is put in unescaped, as a query item, and an empty text is still sent as an
  // item.
  std::vector<QueryItem> items{{"q", query}};
  addNumber(items, "limit", limit);
  return sendForItems<DriveNode>(Request::bare("GET", "search", std::move(items)), std::move(stop));
}

std::vector<DriveNode> APIClient::listRecent(std::optional<std::int64_t> limit,
                                             std::stop_token stop) const {
  std::vector<QueryItem> query;
  // With no limit the query stays empty.
  addNumber(query, "limit", limit);
  return sendForItems<DriveNode>(Request::bare("GET", "recent", std::move(query)), std::move(stop));
}

StorageUsage APIClient::fetchStorageUsage(std::stop_token stop) const {
  return send<StorageUsage>(Request::bare("GET", "me/storage"), true, std::move(stop));
}

BillingInfo APIClient::fetchBilling(std::stop_token stop) const {
  return send<BillingInfo>(Request::bare("GET", "billing/me"), true, std::move(stop));
}

std::vector<Device> APIClient::listDevices(std::stop_token stop) const {
  return sendForItems<Device>(Request::bare("GET", "devices"), std::move(stop));
}

void APIClient::removeDevice(const std::string& id, std::stop_token stop) const {
  perform(Request::bare("DELETE", "devices/" + escapePathSegment(id)), true, std::move(stop));
}

// Builds the request for the event stream but does not open it. The access token is copied into
// the request, so one built before a refresh keeps the old token; build a new request for each
// connection.
HTTPRequest APIClient::eventStreamRequest() const {
  std::optional<AuthTokens> tokens = tokenStore_->load();
  // Fails before anything is built, so a caller without tokens gets notSignedIn rather than a
  // refusal from the server.
  if (!tokens) throw APIClientError::notSignedIn();
  HTTPRequest request = makeURLRequest(Request::bare("GET", "sync/events"));
  // Set by hand because this request does not go through `send`, where the `true` argument asks
  // for a signed-in call.
  request.headers.set("Authorization", "Bearer " + tokens->accessToken);
  request.headers.set("Accept", "text/event-stream");
  // A stream may be silent for long stretches between events, so the idle limit is raised to a
  // full day (86,400 seconds) instead of cutting off a quiet connection.
  request.idleTimeout = std::chrono::hours(24);
  // An overall deadline would end even a healthy stream, because the response is not meant to
  // finish.
  request.deadline.reset();
  // The body grows with each event for as long as the stream is open, so a size limit would break
  // it off sooner or later.
  request.maxBodyBytes.reset();
  return request;
}

}  // namespace varnel
