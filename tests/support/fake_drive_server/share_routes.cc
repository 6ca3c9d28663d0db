// Shares: created pending for a node or an upload, sealed with the owner keys and payload the
// client sends, items stored per share (unknown node identifiers are rejected), expiry changed or
// removed, deleted, and links e-mailed (ten per day).

#include <string>
#include <vector>

#include "Varnel/models/seal_share_payload.h"
#include "Varnel/models/share_email_payload.h"
#include "Varnel/models/share_pending_response.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

constexpr std::int64_t kEmailsPerDay = 10;

FakeResponse shareNotFound() { return FakeResponse::error(404, "Share not found", "NOT_FOUND"); }

Share* findShare(FakeDriveState& state, const std::string& id) {
  auto found = state.shares.find(id);
  return found == state.shares.end() ? nullptr : &found->second;
}

FakeResponse createShare(const RouteRequest& route, FakeDriveState& state) {
  nlohmann::json body = route.request.json();
  std::optional<std::string> nodeId = bodyText(route, "nodeId");
  std::optional<std::string> uploadId = bodyText(route, "uploadId");
  if (nodeId.has_value() == uploadId.has_value()) {
    return badRequest("exactly one of nodeId and uploadId is required");
  }
  Share share{};
  share.id = state.newId();
  share.nodeId = nodeId;
  share.uploadId = uploadId;
  share.kind = DriveNodeType::file;
  share.status = ShareStatus("pending");
  if (nodeId) {
    auto node = state.nodes.find(*nodeId);
    if (node == state.nodes.end()) return FakeResponse::error(404, "Node not found", "NOT_FOUND");
    share.kind = node->second.type;
    share.node.name = node->second.name;
    share.node.size = node->second.size;
  }
  if (body.contains("expiresAt") && !body["expiresAt"].is_null()) {
    share.expiresAt = APICoding::decodeJSON<Date>(body["expiresAt"]);
  }
  share.createdAt = share.updatedAt = state.now;
  std::string id = share.id;
  return modelResponse(state.shares.emplace(id, std::move(share)).first->second, 201);
}

FakeResponse shareForNode(const RouteRequest& route, FakeDriveState& state) {
  for (const auto& [id, share] : state.shares) {
    if (share.nodeId == route.captures[0]) return modelResponse(share);
  }
  return shareNotFound();
}

FakeResponse seal(const RouteRequest& route, FakeDriveState& state) {
  Share* share = findShare(state, route.captures[0]);
  if (!share) return shareNotFound();
  nlohmann::json body = route.request.json();
  if (!body.is_object() || !body.contains("generation") || !body.contains("payload")) {
    return badRequest("generation and payload are required");
  }
  for (const char* key : {"ownerWrap", "keyWrap", "ownerSecret", "ownerShareKey"}) {
    std::optional<std::string> value = bodyText(route, key);
    if (value) {
      if (std::string_view(key) == "ownerWrap") share->ownerWrap = value;
      if (std::string_view(key) == "keyWrap") share->keyWrap = value;
      if (std::string_view(key) == "ownerSecret") share->ownerSecret = value;
      if (std::string_view(key) == "ownerShareKey") share->ownerShareKey = value;
    }
  }
  share->generation = body["generation"].get<std::int64_t>();
  share->passwordProtected = body.value("passwordProtected", false);
  share->status = ShareStatus("active");
  share->updatedAt = state.now;
  return modelResponse(*share);
}

FakeResponse putPayload(const RouteRequest& route, FakeDriveState& state) {
  Share* share = findShare(state, route.captures[0]);
  if (!share) return shareNotFound();
  nlohmann::json body = route.request.json();
  if (!body.is_object() || !body.contains("generation") || !body.contains("versionId")) {
    return badRequest("generation, payload and versionId are required");
  }
  share->generation = body["generation"].get<std::int64_t>();
  share->updatedAt = state.now;
  return FakeResponse{204, "", {}};
}

FakeResponse putItems(const RouteRequest& route, FakeDriveState& state) {
  if (!findShare(state, route.captures[0])) return shareNotFound();
  nlohmann::json body = route.request.json();
  if (!body.is_object() || !body.contains("items") || !body["items"].is_array()) {
    return badRequest("items are required");
  }
  PutShareItemsResponse answer;
  for (const nlohmann::json& item : body["items"]) {
    std::string nodeId = item.value("nodeId", "");
    if (!state.nodes.contains(nodeId)) answer.rejected.push_back(nodeId);
  }
  return modelResponse(answer);
}

FakeResponse updateShare(const RouteRequest& route, FakeDriveState& state) {
  Share* share = findShare(state, route.captures[0]);
  if (!share) return shareNotFound();
  nlohmann::json body = route.request.json();
  if (!body.is_object() || !body.contains("expiresAt")) return badRequest("expiresAt is required");
  share->expiresAt = APICoding::decodeJSON<std::optional<Date>>(body["expiresAt"]);
  share->updatedAt = state.now;
  return modelResponse(*share);
}

FakeResponse deleteShare(const RouteRequest& route, FakeDriveState& state) {
  if (state.shares.erase(route.captures[0]) == 0) return shareNotFound();
  return FakeResponse{204, "", {}};
}

FakeResponse emailShare(const RouteRequest& route, FakeDriveState& state) {
  if (!findShare(state, route.captures[0])) return shareNotFound();
  nlohmann::json body = route.request.json();
  if (!body.is_object() || !body.contains("recipients") || !body["recipients"].is_array()) {
    return badRequest("recipients are required");
  }
  auto sent = static_cast<std::int64_t>(body["recipients"].size());
  if (state.emailsSentToday + sent > kEmailsPerDay) {
    return FakeResponse::error(429, "Daily e-mail limit reached", "RATE_LIMITED");
  }
  state.emailsSentToday += sent;
  return modelResponse(ShareEmailResponse{sent, kEmailsPerDay - state.emailsSentToday});
}

}  // namespace

void installShareRoutes(FakeDriveServer& server) {
  server.addRoute("GET", "shares", true, [](const RouteRequest&, FakeDriveState& state) {
    std::vector<Share> shares;
    for (const auto& [id, share] : state.shares) shares.push_back(share);
    return itemsResponse(std::move(shares));
  });
  server.addRoute("POST", "shares", true, createShare);
  server.addRoute("GET", "shares/pending", true, [](const RouteRequest&, FakeDriveState&) {
    return modelResponse(SharePendingResponse{});
  });
  server.addRoute("GET", "shares/by-node/([^/]+)", true, shareForNode);
  server.addRoute("PUT", "shares/([^/]+)/seal", true, seal);
  server.addRoute("PUT", "shares/([^/]+)/payload", true, putPayload);
  server.addRoute("PUT", "shares/([^/]+)/items", true, putItems);
  server.addRoute("PATCH", "shares/([^/]+)", true, updateShare);
  server.addRoute("DELETE", "shares/([^/]+)", true, deleteShare);
  server.addRoute("POST", "shares/([^/]+)/email", true, emailShare);
}

}  // namespace varnel::testing
