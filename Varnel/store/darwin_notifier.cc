#include "Varnel/store/darwin_notifier.h"

#include <string>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/os/notification_center.h"

namespace varnel::DarwinNotifier {
namespace {

NotificationCenter userCenter() {
  return NotificationCenter::forCurrentUser(std::string(DriveIdentifiers::productSlug) + "-notify");
}

}  // namespace

void post(DarwinNotification notification) noexcept { post(notificationName(notification)); }

void post(std::string_view name) noexcept { userCenter().post(name); }

NotificationStream observe(DarwinNotification notification) {
  return observe(notificationName(notification));
}

NotificationStream observe(std::string_view name) { return userCenter().observe(name); }

}  // namespace varnel::DarwinNotifier
