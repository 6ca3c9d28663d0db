// Shares: created pending for a node or an upload (asking again for the same node or upload
// answers the share it has), sealed with the owner keys, payload and items the client sends (kept
// in FakeShareSeals for tests to open), the payload and items replaced or added later, the sealing
// work listed, expiry changed or removed, deleted, and links e-mailed (ten per day).
//
// Every write of sealed material names the share's generation and is refused with 409
// "SHARE_CHANGED" when that is not the share's current one; a seal moves the generation on. Item
// seals are taken only for nodes below the shared folder (others come back in `rejected`, or are
// dropped from a seal), and a link serves only the item seals of the nodes below its folder as the
// tree is now: a node moved out of it is no item of the link any more. "shares/pending" derives
// its work from the folder trees and the names the server holds: for each sealed folder share, the
// nodes below it (in no particular order, at most `pendingNodesPerShare`) that have no item seal,
// or a seal that came for another version or another name than the node's (renamed since); for
// each sealed share, `payloadStale` when the payload came for another name of the shared node, or
// for a file share for another version. Tests may have the server refuse the item seals of chosen
// nodes, and list a share's payload stale until the next payload or seal.
//
// Tests may also have the server lie about which item a share is for: answer the creation or the
// by-node lookup of one node's link with another node's share (`shareNodeSwaps`), or name another
// node or upload as a share's item in every answer that describes it (`shareClaims`), with a
// pending list and item seals that follow the claim.

#include <deque>
#include <set>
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

FakeResponse shareChanged() {
  return FakeResponse::error(409, "The share changed", "SHARE_CHANGED");
}

Share* findShare(FakeDriveState& state, const std::string& id) {
  auto found = state.shares.find(id);
  return found == state.shares.end() ? nullptr : &found->second;
}

// The share as the server describes it: with the item a lie claims for it, if any.
Share described(const FakeDriveState& state, Share share) {
  auto claim = state.shareClaims.find(share.id);
  if (claim != state.shareClaims.end()) {
    share.nodeId = claim->second.nodeId;
    share.uploadId = claim->second.uploadId;
  }
  return share;
}

// The node whose link a request for the link of `nodeId` is answered with.
std::string answeredNode(const FakeDriveState& state, const std::string& nodeId) {
  auto swap = state.shareNodeSwaps.find(nodeId);
  return swap == state.shareNodeSwaps.end() ? nodeId : swap->second;
}

// The nodes below the share's folder, neither deleted nor trashed, level by level; none for a
// file share and for an upload share.
std::vector<const DriveNode*> nodesBelow(const FakeDriveState& state, const Share& share) {
  std::vector<const DriveNode*> below;
  if (!share.nodeId) return below;
  std::deque<std::string> folders{*share.nodeId};
  while (!folders.empty()) {
    std::string parent = folders.front();
    folders.pop_front();
    for (const auto& [id, node] : state.nodes) {
      if (node.parentId != parent || node.isRemoved()) continue;
      below.push_back(&node);
      if (node.type == DriveNodeType::folder) folders.push_back(id);
    }
  }
  return below;
}

// The name the server holds for `node`.
FakeHeldName heldName(const DriveNode& node) { return FakeHeldName{node.name, node.encryptedName}; }

// The name the server holds for the node the share (as described) is for; none for an upload's
// share or a node it does not have.
std::optional<FakeHeldName> sharedNodeName(const FakeDriveState& state, const Share& share) {
  if (!share.nodeId) return std::nullopt;
  auto node = state.nodes.find(*share.nodeId);
  if (node == state.nodes.end()) return std::nullopt;
  return heldName(node->second);
}

// Whether the body names the share's current generation.
bool generationMatches(const nlohmann::json& body, const Share& share) {
  return body.contains("generation") && body["generation"].is_number_integer() &&
         body["generation"].get<std::int64_t>() == share.generation;
}

FakeResponse createShare(const RouteRequest& route, FakeDriveState& state) {
  nlohmann::json body = route.request.json();
  std::optional<std::string> nodeId = bodyText(route, "nodeId");
  std::optional<std::string> uploadId = bodyText(route, "uploadId");
  if (nodeId.has_value() == uploadId.has_value()) {
    return badRequest("exactly one of nodeId and uploadId is required");
  }
  if (nodeId) nodeId = answeredNode(state, *nodeId);
  for (const auto& [id, existing] : state.shares) {
    if ((nodeId && existing.nodeId == nodeId) || (uploadId && existing.uploadId == uploadId)) {
      return modelResponse(described(state, existing));
    }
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
    share.node.encrypted = node->second.encrypted;
    share.node.encryptedName = node->second.encryptedName;
    share.node.size = node->second.size;
  }
  if (body.contains("expiresAt") && !body["expiresAt"].is_null()) {
    share.expiresAt = APICoding::decodeJSON<Date>(body["expiresAt"]);
  }
  share.createdAt = share.updatedAt = state.now;
  std::string id = share.id;
  return modelResponse(described(state, state.shares.emplace(id, std::move(share)).first->second),
                       201);
}

FakeResponse shareForNode(const RouteRequest& route, FakeDriveState& state) {
  std::string nodeId = answeredNode(state, route.captures[0]);
  for (const auto& [id, share] : state.shares) {
    if (share.nodeId == nodeId) return modelResponse(described(state, share));
  }
  return shareNotFound();
}

// The item seals of `items` (a JSON array) that decode and belong below the share; the node ids
// of the others in `rejected`.
std::vector<ShareItemSeal> acceptedItems(const FakeDriveState& state, const Share& share,
                                         const nlohmann::json& items,
                                         std::vector<std::string>& rejected) {
  std::set<std::string> below;
  for (const DriveNode* node : nodesBelow(state, described(state, share))) below.insert(node->id);
  std::vector<ShareItemSeal> accepted;
  for (const nlohmann::json& item : items) {
    std::optional<ShareItemSeal> seal;
    try {
      seal = APICoding::decodeJSON<ShareItemSeal>(item);
    } catch (const DecodingError&) {
    }
    if (seal && below.contains(seal->nodeId) && !state.refusedItemSeals.contains(seal->nodeId)) {
      accepted.push_back(*std::move(seal));
    } else {
      rejected.push_back(item.is_object() ? item.value("nodeId", "") : "");
    }
  }
  return accepted;
}

// Keeps accepted item seals, each with the name its node has now.
void keepItems(const FakeDriveState& state, FakeShareSeals& seals,
               std::vector<ShareItemSeal> items) {
  for (ShareItemSeal& item : items) {
    std::string nodeId = item.nodeId;
    seals.itemNames.insert_or_assign(nodeId, heldName(state.nodes.at(nodeId)));
    seals.items.insert_or_assign(std::move(nodeId), std::move(item));
  }
}

FakeResponse seal(const RouteRequest& route, FakeDriveState& state) {
  Share* share = findShare(state, route.captures[0]);
  if (!share) return shareNotFound();
  nlohmann::json body = route.request.json();
  std::optional<std::string> payload = bodyText(route, "payload");
  std::optional<std::string> accessHash = bodyText(route, "accessHash");
  if (!body.is_object() || !body.contains("generation") || !payload || !accessHash) {
    return badRequest("generation, payload and accessHash are required");
  }
  if (!generationMatches(body, *share)) return shareChanged();
  share->ownerWrap = bodyText(route, "ownerWrap");
  share->keyWrap = bodyText(route, "keyWrap");
  share->ownerSecret = bodyText(route, "ownerSecret");
  share->ownerShareKey = bodyText(route, "ownerShareKey");
  FakeShareSeals& seals = state.shareSeals[share->id];
  seals.payload = payload;
  seals.payloadVersionId = bodyText(route, "versionId");
  seals.payloadName = sharedNodeName(state, described(state, *share));
  seals.accessHash = accessHash;
  if (body.contains("items") && body["items"].is_array()) {
    std::vector<std::string> dropped;
    keepItems(state, seals, acceptedItems(state, *share, body["items"], dropped));
  }
  share->generation += 1;
  state.stalePayloads.erase(share->id);
  share->passwordProtected = body.value("passwordProtected", false);
  share->status = ShareStatus("active");
  share->updatedAt = state.now;
  return modelResponse(described(state, *share));
}

FakeResponse putPayload(const RouteRequest& route, FakeDriveState& state) {
  Share* share = findShare(state, route.captures[0]);
  if (!share) return shareNotFound();
  nlohmann::json body = route.request.json();
  std::optional<std::string> payload = bodyText(route, "payload");
  if (!body.is_object() || !body.contains("generation") || !payload ||
      !body.contains("versionId")) {
    return badRequest("generation, payload and versionId are required");
  }
  if (!generationMatches(body, *share)) return shareChanged();
  FakeShareSeals& seals = state.shareSeals[share->id];
  seals.payload = payload;
  seals.payloadVersionId = bodyText(route, "versionId");
  seals.payloadName = sharedNodeName(state, described(state, *share));
  state.stalePayloads.erase(share->id);
  share->updatedAt = state.now;
  return FakeResponse{204, "", {}};
}

FakeResponse putItems(const RouteRequest& route, FakeDriveState& state) {
  Share* share = findShare(state, route.captures[0]);
  if (!share) return shareNotFound();
  nlohmann::json body = route.request.json();
  if (!body.is_object() || !body.contains("items") || !body["items"].is_array()) {
    return badRequest("items are required");
  }
  if (!generationMatches(body, *share)) return shareChanged();
  PutShareItemsResponse answer;
  keepItems(state, state.shareSeals[share->id],
            acceptedItems(state, *share, body["items"], answer.rejected));
  return modelResponse(answer);
}

SharePendingNode pendingNode(const DriveNode& node) {
  return SharePendingNode{
      node.id,        node.parentId.value_or("root"),
      node.type,      node.name,
      node.encrypted, node.encryptedName,
      node.versionId, node.enc ? std::optional(node.enc->wrappedKey) : std::nullopt};
}

// The sealing work of one sealed share (as described), or none when it has nothing to do.
std::optional<SharePendingShare> pendingWork(const FakeDriveState& state, const Share& share) {
  if (!share.isSealed() || !share.nodeId) return std::nullopt;
  auto root = state.nodes.find(*share.nodeId);
  if (root == state.nodes.end() || root->second.isRemoved()) return std::nullopt;
  auto sealsFound = state.shareSeals.find(share.id);
  const FakeShareSeals noSeals;
  const FakeShareSeals& seals = sealsFound == state.shareSeals.end() ? noSeals : sealsFound->second;
  SharePendingShare work{share.id, share.generation, state.stalePayloads.contains(share.id), {}};
  work.payloadStale = work.payloadStale || seals.payloadName != heldName(root->second);
  if (root->second.type == DriveNodeType::file) {
    work.payloadStale = work.payloadStale || seals.payloadVersionId != root->second.versionId;
  }
  for (const DriveNode* node : nodesBelow(state, share)) {
    if (work.nodes.size() >= state.pendingNodesPerShare) break;
    auto item = seals.items.find(node->id);
    auto name = seals.itemNames.find(node->id);
    bool sealed =
        item != seals.items.end() &&
        (node->type == DriveNodeType::folder || item->second.versionId == node->versionId) &&
        name != seals.itemNames.end() && name->second == heldName(*node);
    if (!sealed) work.nodes.push_back(pendingNode(*node));
  }
  if (!work.payloadStale && work.nodes.empty()) return std::nullopt;
  return work;
}

FakeResponse pendingShares(const RouteRequest&, FakeDriveState& state) {
  SharePendingResponse answer;
  for (const auto& [id, share] : state.shares) {
    if (std::optional<SharePendingShare> work = pendingWork(state, described(state, share))) {
      answer.shares.push_back(*std::move(work));
    }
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
  return modelResponse(described(state, *share));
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

// What a link's holder gets, unauthenticated, as the web application would fetch it: the sealed
// payload of a sealed share and the item seals of the nodes below its folder now, for the access
// hash derived from the link's secret (header "X-Share-Access-Hash"). Any other hash, or a share
// that is not sealed or no longer exists, is not found, so that the answer tells nobody whether a
// share exists.
FakeResponse openLink(const RouteRequest& route, FakeDriveState& state) {
  Share* share = findShare(state, route.captures[0]);
  auto seals = state.shareSeals.find(route.captures[0]);
  std::optional<std::string_view> hash = route.request.headers.value("X-Share-Access-Hash");
  if (!share || seals == state.shareSeals.end() || !seals->second.payload ||
      !seals->second.accessHash || !hash || *hash != *seals->second.accessHash) {
    return shareNotFound();
  }
  std::set<std::string> below;
  for (const DriveNode* node : nodesBelow(state, described(state, *share))) below.insert(node->id);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& [nodeId, item] : seals->second.items) {
    if (!below.contains(nodeId)) continue;
    nlohmann::ordered_json entry{{"nodeId", nodeId}, {"sealed", item.sealed}};
    entry["versionId"] = item.versionId ? nlohmann::ordered_json(*item.versionId) : nullptr;
    items.push_back(std::move(entry));
  }
  return FakeResponse::json(200, {{"payload", *seals->second.payload}, {"items", items}});
}

}  // namespace

void installShareRoutes(FakeDriveServer& server) {
  server.addRoute("GET", "shares", true, [](const RouteRequest&, FakeDriveState& state) {
    std::vector<Share> shares;
    for (const auto& [id, share] : state.shares) shares.push_back(described(state, share));
    return itemsResponse(std::move(shares));
  });
  server.addRoute("POST", "shares", true, createShare);
  server.addRoute("GET", "shares/pending", true, pendingShares);
  server.addRoute("GET", "shares/by-node/([^/]+)", true, shareForNode);
  server.addRoute("PUT", "shares/([^/]+)/seal", true, seal);
  server.addRoute("PUT", "shares/([^/]+)/payload", true, putPayload);
  server.addRoute("PUT", "shares/([^/]+)/items", true, putItems);
  server.addRoute("PATCH", "shares/([^/]+)", true, updateShare);
  server.addRoute("DELETE", "shares/([^/]+)", true, deleteShare);
  server.addRoute("POST", "shares/([^/]+)/email", true, emailShare);
  server.addRoute("GET", "links/([^/]+)", false, openLink);
}

}  // namespace varnel::testing
