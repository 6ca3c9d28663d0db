// The trash (deleting records tombstones in the change feed), search, recent items, storage usage,
// billing and devices.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

std::string lowerASCII(std::string text) {
  // Taking each byte as unsigned char matters, as tolower is undefined for most negative values.
  // In the default "C" locale bytes outside ASCII stay as they are, so accented letters in UTF-8
  // names match only in the same case.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<DriveNode> nodesWhere(const FakeDriveState& state, const auto& keep) {
  std::vector<DriveNode> found;
  for (const auto& [id, node] : state.nodes) {
    if (keep(node)) found.push_back(node);
  }
  return found;
}

std::vector<DriveNode> limited(std::vector<DriveNode> nodes, const RouteRequest& route) {
  if (std::optional<std::string> limit = queryValue(route, "limit")) {
    // The min keeps resize from padding a short list with blank nodes: of 5 nodes, limit=10 leaves
    // all 5 and limit=2 the first 2.
    nodes.resize(std::min(nodes.size(), static_cast<std::size_t>(std::stoul(*limit))));
  }
  return nodes;
}

FakeResponse listTrash(const RouteRequest&, FakeDriveState& state) {
  return itemsResponse(nodesWhere(
      state, [](const DriveNode& node) { return node.trashedAt.has_value() && !node.deleted; }));
}

FakeResponse deleteTrashed(const RouteRequest& route, FakeDriveState& state) {
  auto found = state.nodes.find(route.captures[0]);
  if (found == state.nodes.end() || !found->second.trashedAt) {
    return FakeResponse::error(404, "Node not found", "NOT_FOUND");
  }
  state.removeNode(found->first);
  return FakeResponse{204, "", {}};
}

FakeResponse emptyTrash(const RouteRequest&, FakeDriveState& state) {
  std::vector<std::string> trashed;
  // The ids are gathered before anything is removed, so the map is not being walked while
  // removeNode works on the state.
  for (const auto& [id, node] : state.nodes) {
    if (node.trashedAt) trashed.push_back(id);
  }
  for (const std::string& id : trashed) state.removeNode(id);
  return FakeResponse{204, "", {}};
}

FakeResponse search(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::string> query = queryValue(route, "q");
  if (!query) return badRequest("q is required");
  std::string needle = lowerASCII(*query);
  // Filtering comes before the limit, so the limit counts matches. An empty q matches any named
  // node that is not removed, since an empty needle is found at position 0.
  return itemsResponse(limited(nodesWhere(state,
                                          [&](const DriveNode& node) {
                                            return !node.isRemoved() && node.name &&
                                                   lowerASCII(*node.name).find(needle) !=
                                                       std::string::npos;
                                          }),
                               route));
}

FakeResponse recent(const RouteRequest& route, FakeDriveState& state) {
  std::vector<DriveNode> files = nodesWhere(state, [](const DriveNode& node) {
    return !node.isRemoved() && node.type == DriveNodeType::file;
  });
  // Sorted newest first before the limit cuts the list, so limit=3 keeps the three latest updates;
  // files with equal times stay in the order of state.nodes.
  std::stable_sort(files.begin(), files.end(), [](const DriveNode& a, const DriveNode& b) {
    return a.updatedAt > b.updatedAt;
  });
  return itemsResponse(limited(std::move(files), route));
}

FakeResponse removeDevice(const RouteRequest& route, FakeDriveState& state) {
  auto removed = std::erase_if(
      state.devices, [&](const Device& device) { return device.id == route.captures[0]; });
  // The count comes from erase_if, so a second DELETE of the same id answers 404.
  if (removed == 0) return FakeResponse::error(404, "Device not found", "NOT_FOUND");
  return FakeResponse{204, "", {}};
}

}  // namespace

void installAccountRoutes(FakeDriveServer& server) {
  server.addRoute("GET", "trash", true, listTrash);
  // The server matches a pattern against the whole path, so "trash" does not take "trash/7" and
  // these calls can stand in any order. It matches before percent-decoding: an id sent as "a%2Fb"
  // is one segment here and reaches captures[0] as "a/b".
  server.addRoute("DELETE", "trash/([^/]+)", true, deleteTrashed);
  server.addRoute("DELETE", "trash", true, emptyTrash);
  server.addRoute("GET", "search", true, search);
  server.addRoute("GET", "recent", true, recent);
  // Handlers run with the server's lock held, so these lambdas read the state directly.
  server.addRoute("GET", "me/storage", true, [](const RouteRequest&, FakeDriveState& state) {
    return modelResponse(state.storage);
  });
  server.addRoute("GET", "billing/me", true, [](const RouteRequest&, FakeDriveState& state) {
    return modelResponse(state.billing);
  });
  server.addRoute("GET", "devices", true, [](const RouteRequest&, FakeDriveState& state) {
    return itemsResponse(state.devices);
  });
  server.addRoute("DELETE", "devices/([^/]+)", true, removeDevice);
}

}  // namespace varnel::testing
