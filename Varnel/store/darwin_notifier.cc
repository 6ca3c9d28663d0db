#include "Varnel/store/darwin_notifier.h"

#include <filesystem>
#include <optional>
#include <string>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/os/group_containers.h"
#include "Varnel/platform/os/notification_center.h"

namespace varnel::DarwinNotifier {
namespace {

// Without a runtime folder, the notifications live in the product's folder of the user's data
// folder, which the containers share and which is the user's own.
NotificationCenter userCenter() {
  std::optional<GroupContainers> containers =
      GroupContainers::forCurrentUser(DriveIdentifiers::productSlug);
  return NotificationCenter::forCurrentUser(
      std::string(DriveIdentifiers::productSlug) + "-notify",
      containers ? containers->root() : std::filesystem::path());
}

}  // namespace

void post(DarwinNotification notification) noexcept { post(notificationName(notification)); }

void post(std::string_view name) noexcept { userCenter().post(name); }

NotificationStream observe(DarwinNotification notification) {
  return observe(notificationName(notification));
}

NotificationStream observe(std::string_view name) { return userCenter().observe(name); }

}  // namespace varnel::DarwinNotifier
