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

std::string FakeDriveState::newId() {
  char text[32];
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
  return nodes.insert_or_assign(id, std::move(node)).first->second;
}

}  // namespace varnel::testing
