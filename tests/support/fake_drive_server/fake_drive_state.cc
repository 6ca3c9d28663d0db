/*
 * Issues the fake account's ids and tokens and stores its nodes so that each change reaches the
 * change feed and a lookup by name. The lookup is a derived index: namedIds_ leads from parent and
 * name to node ids, and filedSlots_ remembers where each node was filed. It is rebuilt from the
 * nodes whenever the two counts disagree, even inside const lookups. Nothing here locks, so
 * callers must hold the state's lock.
 */
#include "tests/support/fake_drive_server/fake_drive_state.h"

#include <cstdio>
#include <utility>

namespace varnel::testing {

FakeDriveState::FakeDriveState() {
  user = User{"user-1", "Test User", "user@example.com", now};
  billing = BillingInfo{};
  billing.enabled = false;
  billing.status = BillingStatus("none");
  billing.limit = storage.limit;
  deviceKeys.deviceId = newId();
}

bool FakeDriveState::acceptsAccessToken(std::string_view accessToken) const {
  // Tokens of added devices are accepted whatever sessionActive and accessTokenExpired say; those
  // govern the first session's token alone.
  if (otherDevices.contains(std::string(accessToken))) return true;
  return sessionActive && !accessTokenExpired && accessToken == tokens.accessToken;
}

std::string FakeDriveState::addDevice() {
  // The first session counts as device 1, so with no others yet this gives "access-device-2".
  std::string token = "access-device-" + std::to_string(otherDevices.size() + 2);
  otherDevices.emplace(token, DeviceKeys{newId(), std::nullopt, std::nullopt});
  return token;
}

DeviceKeys& FakeDriveState::deviceFor(std::string_view accessToken) {
  auto found = otherDevices.find(std::string(accessToken));
  // An unknown token also yields the first session's device, so validity has to be checked
  // separately with acceptsAccessToken.
  return found == otherDevices.end() ? deviceKeys : found->second;
}

DeviceKeys* FakeDriveState::deviceWithId(std::string_view deviceId) {
  if (deviceKeys.deviceId == deviceId) return &deviceKeys;
  for (auto& [token, device] : otherDevices) {
    if (device.deviceId == deviceId) return &device;
  }
  return nullptr;
}

void FakeDriveState::rotateTokens() {
  ++tokenGeneration;
  std::string generation = std::to_string(tokenGeneration);
  tokens = AuthTokens{"access-" + generation, "refresh-" + generation};
  accessTokenExpired = false;
}

void FakeDriveState::startSession() {
  rotateTokens();
  sessionActive = true;
}

std::string FakeDriveState::newId() {
  char text[32];
  // Pads to 24 hex digits: a counter of 26 gives 22 zeros and "1a". Nodes and devices share the
  // counter.
  std::snprintf(text, sizeof text, "%024x", nextId++);
  return text;
}

DriveNode& FakeDriveState::addNode(DriveNodeType type, std::optional<std::string> parentId,
                                   std::string name, std::int64_t size) {
  DriveNode node{};
  node.id = newId();
  node.parentId = std::move(parentId);
  node.type = type;
  node.name = std::move(name);
  node.size = size;
  node.seq = nextSeq++;
  node.createdAt = now;
  node.updatedAt = now;
  std::string id = node.id;
  DriveNode& stored = nodes.insert_or_assign(id, std::move(node)).first->second;
  fileNode(id);
  changeFeed.record(stored);
  return stored;
}

DriveNode& FakeDriveState::putNode(DriveNode node) {
  node.seq = nextSeq++;
  node.updatedAt = now;
  std::string id = node.id;
  DriveNode& stored = nodes.insert_or_assign(id, std::move(node)).first->second;
  fileNode(id);
  changeFeed.record(stored);
  return stored;
}

void FakeDriveState::removeNode(const std::string& id) {
  auto found = nodes.find(id);
  if (found == nodes.end()) return;
  // Index and node map must shrink together, or the next refreshIndex would rebuild everything.
  unfileNode(id);
  DriveNode tombstone = std::move(found->second);
  nodes.erase(found);
  nameHmacs.erase(id);
  tombstone.deleted = true;
  tombstone.seq = nextSeq++;
  tombstone.updatedAt = now;
  changeFeed.record(tombstone);
}

void FakeDriveState::setNameHmac(const std::string& id, const std::optional<std::string>& hmac) {
  if (hmac) {
    nameHmacs[id] = *hmac;
  } else {
    nameHmacs.erase(id);
  }
  // An HMAC may be set before its node exists; addNode or putNode then files it, while slotsOf
  // would throw here.
  if (nodes.contains(id)) fileNode(id);
}

std::vector<std::string> FakeDriveState::namedChildren(
    const std::optional<std::string>& parentId, const std::optional<std::string>& plainName,
    const std::optional<std::string>& nameHmac) const {
  refreshIndex();
  const std::optional<std::string>& name = plainName ? plainName : nameHmac;
  if (!name) return {};
  // The prefix keeps plain names and HMACs apart: the name "ab" is looked up as "pab", the HMAC
  // "ab" as "hab".
  auto found = namedIds_.find(NameSlot{parentId, (plainName ? "p" : "h") + *name});
  if (found == namedIds_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::vector<FakeDriveState::NameSlot> FakeDriveState::slotsOf(const std::string& id) const {
  std::vector<NameSlot> slots;
  const DriveNode& node = nodes.at(id);
  if (node.name) slots.emplace_back(node.parentId, "p" + *node.name);
  if (auto hmac = nameHmacs.find(id); hmac != nameHmacs.end()) {
    slots.emplace_back(node.parentId, "h" + hmac->second);
  }
  return slots;
}

void FakeDriveState::fileNode(const std::string& id) const {
  refreshIndex(&id);
  unfileNode(id);
  std::vector<NameSlot> slots = slotsOf(id);
  for (const NameSlot& slot : slots) namedIds_[slot].insert(id);
  filedSlots_[id] = std::move(slots);
}

void FakeDriveState::unfileNode(const std::string& id) const {
  // The remembered slots are used because the node map may already hold the new name or parent, as
  // after putNode.
  auto filed = filedSlots_.find(id);
  if (filed == filedSlots_.end()) return;
  for (const NameSlot& slot : filed->second) {
    auto named = namedIds_.find(slot);
    if (named == namedIds_.end()) continue;
    named->second.erase(id);
    if (named->second.empty()) namedIds_.erase(named);
  }
  filedSlots_.erase(filed);
}

void FakeDriveState::refreshIndex(const std::string* storing) const {
  // Counts a node just stored but not yet filed as filed: with 5 nodes and 4 filed, 4 + 1 matches
  // and no rebuild happens. Without this, every added node would cause one.
  const std::size_t filed = filedSlots_.size() + (storing && !filedSlots_.contains(*storing));
  if (filed == nodes.size()) return;
  namedIds_.clear();
  filedSlots_.clear();
  for (const auto& [id, node] : nodes) {
    std::vector<NameSlot> slots = slotsOf(id);
    for (const NameSlot& slot : slots) namedIds_[slot].insert(id);
    // A node without any name still gets an empty entry, since the comparison above expects one
    // per node.
    filedSlots_[id] = std::move(slots);
  }
}

}  // namespace varnel::testing
