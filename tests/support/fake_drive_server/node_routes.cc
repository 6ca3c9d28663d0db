// Nodes: listing with paging ("limit" and "cursor", answered with "nextCursor"), fetch with the
// path of ancestors, folder creation, rename and move, trash, restore and download addresses.
// Every change is recorded in the change feed (a restored folder with everything below it).
// Names may be plain ("name") or encrypted ("encryptedName" with "nameHmac"); two live siblings
// with the same plain name or the same name hash conflict (409).

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "Varnel/models/download_url.h"
#include "Varnel/models/drive_node_with_path.h"
#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

using Json = nlohmann::json;

// Listings, name checks, parent look-ups and the subtree walk use this test. Handlers that fetch
// one node by id use liveNode instead, which looks only at `deleted`.
bool isLive(const DriveNode& node) { return !node.isRemoved(); }

// A node's name as the server compares it: the plain name, or the encrypted name's hash.
struct NameKey {
  // The two members are alternatives: nameTaken compares the hash only when `plain` is empty.
  std::optional<std::string> plain;
  std::optional<std::string> hmac;
};

// Whether a live child of `parentId` other than `self` carries the same name.
bool nameTaken(const FakeDriveState& state, const std::optional<std::string>& parentId,
               const NameKey& name, const std::string& self) {
  // The candidates are only a preselection. Each is checked again for existence, parent, liveness
  // and an equal name before it counts as a conflict.
  const std::vector<std::string> candidates = state.namedChildren(parentId, name.plain, name.hmac);
  return std::any_of(candidates.begin(), candidates.end(), [&](const std::string& id) {
    auto found = state.nodes.find(id);
    if (found == state.nodes.end()) return false;
    const DriveNode& node = found->second;
    if (node.id == self || node.parentId != parentId || !isLive(node)) return false;
    // A node without a plain name compares unequal here, so a plain name never conflicts with an
    // encrypted one.
    if (name.plain) return node.name == name.plain;
    auto hmac = state.nameHmacs.find(node.id);
    return hmac != state.nameHmacs.end() && hmac->second == name.hmac;
  });
}

// The hash is kept in `state.nameHmacs` rather than in the node, so the key of an encrypted node
// can't be read from the node alone.
NameKey nameKeyOf(const FakeDriveState& state, const DriveNode& node) {
  if (node.name) return NameKey{node.name, std::nullopt};
  auto hmac = state.nameHmacs.find(node.id);
  return NameKey{std::nullopt,
                 hmac == state.nameHmacs.end() ? std::nullopt : std::optional(hmac->second)};
}

// Reads the name members of `body` into `node`; none when the body carries no name.
std::optional<NameKey> readName(const Json& body, DriveNode& node) {
  // A plain name wins when the body carries both kinds. The encrypted members are cleared so that
  // a node renamed from encrypted to plain keeps no trace of its old name.
  if (body.contains("name") && body["name"].is_string()) {
    node.name = body["name"].get<std::string>();
    node.encrypted = false;
    node.encryptedName.reset();
    return NameKey{node.name, std::nullopt};
  }
  // Both members are needed: an encrypted name without its hash counts as no name. The hash goes
  // only into the returned key, so the caller must pass that key to storeName.
  if (body.contains("encryptedName") && body["encryptedName"].is_string() &&
      body.contains("nameHmac") && body["nameHmac"].is_string()) {
    node.name.reset();
    node.encrypted = true;
    node.encryptedName = body["encryptedName"].get<std::string>();
    return NameKey{std::nullopt, body["nameHmac"].get<std::string>()};
  }
  return std::nullopt;
}

// Handlers call this for plain names too. The key then has no hash, which tells the state that the
// node no longer goes by one.
void storeName(FakeDriveState& state, const std::string& id, const NameKey& name) {
  state.setNameHmac(id, name.hmac);
}

// Reads "parentId" (text, or null for the root); false when it names no live folder.
bool readParent(const FakeDriveState& state, const Json& value,
                std::optional<std::string>& parent) {
  // Null is a valid answer meaning the root, so a true result can leave `parent` empty. On false,
  // `parent` keeps its old value.
  if (value.is_null()) {
    parent.reset();
    return true;
  }
  if (!value.is_string()) return false;
  auto found = state.nodes.find(value.get<std::string>());
  if (found == state.nodes.end() || found->second.type != DriveNodeType::folder ||
      !isLive(found->second)) {
    return false;
  }
  parent = found->first;
  return true;
}

// Trashed nodes are found too, so handlers that treat them differently test `trashedAt`
// themselves. The pointer leads into `state.nodes`: writing through it changes the stored node.
DriveNode* liveNode(FakeDriveState& state, const std::string& id) {
  auto found = state.nodes.find(id);
  return found == state.nodes.end() || found->second.deleted ? nullptr : &found->second;
}

FakeResponse notFound() { return FakeResponse::error(404, "Node not found", "NOT_FOUND"); }
FakeResponse conflict() { return FakeResponse::error(409, "Name already exists", "NAME_CONFLICT"); }

// Records a change of the stored `node`: the next seq, the server's time and an entry in the
// change feed.
void touch(FakeDriveState& state, DriveNode& node) { state.putNode(node); }

// Records every live node below `id` again, parents before their children: a client that dropped
// the subtree when the folder went to the trash learns of it again when the folder comes back.
void recordSubtree(FakeDriveState& state, const std::string& id) {
  // Walks breadth first, one generation per round. The folder itself is not recorded here; the
  // caller has done that. `seen` keeps a node from being recorded twice and ends the walk even if
  // parent links form a loop.
  std::vector<std::string> level{id};
  std::set<std::string> seen{id};
  while (!level.empty()) {
    std::vector<std::string> next;
    for (const auto& [childId, child] : state.nodes) {
      // A removed child never enters `next`, so nothing below it is recorded either.
      if (!isLive(child) || !child.parentId || seen.contains(childId)) continue;
      if (std::find(level.begin(), level.end(), *child.parentId) == level.end()) continue;
      seen.insert(childId);
      state.changeFeed.record(child);
      next.push_back(childId);
    }
    level = std::move(next);
  }
}

std::vector<DriveNode> sortedChildren(const FakeDriveState& state, const RouteRequest& route) {
  // A missing "parentId" and the text "root" both list the nodes that have no parent.
  std::string parent = queryValue(route, "parentId").value_or("root");
  std::vector<DriveNode> children;
  for (const auto& [id, node] : state.nodes) {
    if (isLive(node) && node.parentId.value_or("root") == parent) children.push_back(node);
  }
  std::string sort = queryValue(route, "sort").value_or("name");
  auto key = [&](const DriveNode& a, const DriveNode& b) {
    if (sort == "size") return a.size < b.size;
    if (sort == "updatedAt") return a.updatedAt < b.updatedAt;
    // Any other "sort" value falls back to the display name.
    return a.displayName() < b.displayName();
  };
  // Equal keys keep the order of `state.nodes`, so repeated requests over unchanged nodes cut
  // their pages from the same sequence.
  std::stable_sort(children.begin(), children.end(), key);
  if (queryValue(route, "order") == "desc") std::reverse(children.begin(), children.end());
  return children;
}

FakeResponse listChildren(const RouteRequest& route, FakeDriveState& state) {
  std::vector<DriveNode> children = sortedChildren(state, route);
  // The cursor is an offset into the sorted list, which is built anew for each request, so changes
  // between two pages can shift entries across the boundary.
  std::size_t start = std::stoul(queryValue(route, "cursor").value_or("0"));
  std::size_t limit = std::stoul(queryValue(route, "limit").value_or("1000"));
  // A cursor past the end, for instance after deletions, gives an empty page instead of an invalid
  // iterator range.
  start = std::min(start, children.size());
  std::size_t end = std::min(children.size(), start + limit);
  nlohmann::ordered_json body{{"items", APICoding::encodeJSON(std::vector<DriveNode>(
                                            children.begin() + static_cast<std::ptrdiff_t>(start),
                                            children.begin() + static_cast<std::ptrdiff_t>(end)))}};
  // With 5 children and a limit of 2, the pages start at 0, 2 and 4. The last one ends at 5, so it
  // carries no cursor, which tells the client to stop.
  if (end < children.size()) body["nextCursor"] = std::to_string(end);
  return FakeResponse::json(200, body);
}

FakeResponse fetchNode(const RouteRequest& route, FakeDriveState& state) {
  DriveNode* node = liveNode(state, route.captures[0]);
  if (!node) return notFound();
  std::vector<DrivePathComponent> path;
  // Climbs from the parent to the root and inserts each ancestor at the front, so the path runs
  // from the topmost folder down and leaves out the node itself. Every ancestor must still be in
  // `state.nodes`, since `at` throws otherwise.
  for (std::optional<std::string> parent = node->parentId; parent;) {
    const DriveNode& ancestor = state.nodes.at(*parent);
    path.insert(path.begin(),
                DrivePathComponent{ancestor.id, ancestor.name, ancestor.encryptedName});
    parent = ancestor.parentId;
  }
  return modelResponse(DriveNodeWithPath{*node, std::move(path)});
}

FakeResponse createFolder(const RouteRequest& route, FakeDriveState& state) {
  Json body = route.request.json();
  // The member must be present even for the root, where its value is null.
  if (!body.is_object() || !body.contains("parentId")) return badRequest("parentId is required");
  DriveNode folder{};
  std::optional<std::string> parent;
  if (!readParent(state, body["parentId"], parent)) return notFound();
  std::optional<NameKey> name = readName(body, folder);
  if (!name) return badRequest("a name is required");
  // The new folder has no id yet, so the empty `self` excludes no sibling.
  if (nameTaken(state, parent, *name, "")) return conflict();
  folder.id = state.newId();
  folder.parentId = parent;
  folder.type = DriveNodeType::folder;
  folder.createdAt = state.now;
  DriveNode& stored = state.putNode(folder);
  storeName(state, stored.id, *name);
  return modelResponse(stored, 201);
}

FakeResponse updateNode(const RouteRequest& route, FakeDriveState& state) {
  DriveNode* node = liveNode(state, route.captures[0]);
  Json body = route.request.json();
  if (!node || node->trashedAt) return notFound();
  if (!body.is_object()) return badRequest("an object is required");
  // Edits go to a copy, so a refusal further down leaves the stored node as it was.
  DriveNode changed = *node;
  // A body without a name is a pure move: the current name is kept, but still checked against the
  // siblings in the new parent.
  NameKey name = readName(body, changed).value_or(nameKeyOf(state, *node));
  if (body.contains("parentId") && !readParent(state, body["parentId"], changed.parentId)) {
    return notFound();
  }
  // Passing the node's own id lets a request that repeats the current name and parent succeed.
  if (nameTaken(state, changed.parentId, name, changed.id)) return conflict();
  *node = changed;
  storeName(state, node->id, name);
  touch(state, *node);
  return modelResponse(*node);
}

FakeResponse trashNode(const RouteRequest& route, FakeDriveState& state) {
  DriveNode* node = liveNode(state, route.captures[0]);
  if (!node || node->trashedAt) return notFound();
  // Only this node is marked and recorded; the nodes below a trashed folder are not changed.
  node->trashedAt = state.now;
  touch(state, *node);
  return FakeResponse{204, "", {}};
}

FakeResponse restoreNode(const RouteRequest& route, FakeDriveState& state) {
  DriveNode* node = liveNode(state, route.captures[0]);
  if (!node || !node->trashedAt) return notFound();
  DriveNode restored = *node;
  // The mark is cleared on the copy only, so a name conflict leaves the node in the trash. The
  // client can then retry with a new name in the body.
  restored.trashedAt.reset();
  Json body = route.request.json();
  std::optional<NameKey> given = body.is_object() ? readName(body, restored) : std::nullopt;
  NameKey name = given.value_or(nameKeyOf(state, *node));
  if (nameTaken(state, restored.parentId, name, restored.id)) return conflict();
  *node = restored;
  storeName(state, node->id, name);
  touch(state, *node);
  // Runs after the folder's own entry, so the feed names the folder before its children. For a
  // file the walk finds nothing.
  recordSubtree(state, node->id);
  return modelResponse(*node);
}

DownloadURL downloadURL(const FakeDriveState& state, const DriveNode& node) {
  std::string version = node.versionId.value_or("v-" + node.id);
  Date expiresAt = state.now + state.downloadURLLifetime;
  // Rounding down to whole seconds means the time in the address is never later than the
  // `expiresAt` in the answer.
  auto expires = std::chrono::floor<std::chrono::seconds>(expiresAt.time_since_epoch()).count();
  std::string address =
      state.storageBaseURL + node.id + "/" + version + "?expires=" + std::to_string(expires);
  return DownloadURL{node.id, version, *Url::parse(address), expiresAt};
}

FakeResponse fetchDownloadURL(const RouteRequest& route, FakeDriveState& state) {
  DriveNode* node = liveNode(state, route.captures[0]);
  // Folders have no content to download and answer 404, while a trashed file still gets an
  // address.
  if (!node || node->type != DriveNodeType::file) return notFound();
  return modelResponse(downloadURL(state, *node));
}

FakeResponse fetchDownloadURLs(const RouteRequest& route, FakeDriveState& state) {
  Json body = route.request.json();
  if (!body.is_object() || !body.contains("ids") || !body["ids"].is_array()) {
    return badRequest("ids is required");
  }
  std::vector<DownloadURL> urls;
  for (const Json& id : body["ids"]) {
    // One id that is not text refuses the whole request.
    if (!id.is_string()) return badRequest("ids must be text");
    DriveNode* node = liveNode(state, id.get<std::string>());
    // Unknown, deleted and folder ids are left out without an error, so the answer can be shorter
    // than the request. Clients must match entries by node id, not by position.
    if (node && node->type == DriveNodeType::file) urls.push_back(downloadURL(state, *node));
  }
  return itemsResponse(std::move(urls));
}

}  // namespace

// Each pattern's group takes one path segment, which the handlers read as `captures[0]`.
void installNodeRoutes(FakeDriveServer& server) {
  server.addRoute("GET", "nodes", true, listChildren);
  server.addRoute("POST", "nodes/folders", true, createFolder);
  server.addRoute("GET", "nodes/([^/]+)", true, fetchNode);
  server.addRoute("PATCH", "nodes/([^/]+)", true, updateNode);
  server.addRoute("POST", "nodes/([^/]+)/trash", true, trashNode);
  server.addRoute("POST", "nodes/([^/]+)/restore", true, restoreNode);
  server.addRoute("GET", "nodes/([^/]+)/download", true, fetchDownloadURL);
  server.addRoute("POST", "downloads/urls", true, fetchDownloadURLs);
}

// Gives code outside this file the same conflict rule that the handlers here apply.
bool siblingNameTaken(const FakeDriveState& state, const std::optional<std::string>& parentId,
                      const std::optional<std::string>& plainName,
                      const std::optional<std::string>& nameHmac, const std::string& self) {
  return nameTaken(state, parentId, NameKey{plainName, nameHmac}, self);
}

}  // namespace varnel::testing
