/*
 * Translates notification cases to names and back; the switch is the only table, and the reverse
 * lookup searches through it.
 */
#include "Varnel/store/darwin_notification.h"

namespace varnel {

std::string_view notificationName(DarwinNotification notification) noexcept {
  switch (notification) {
    case DarwinNotification::dbChanged:
      return "app.quillbox.db-changed";
    case DarwinNotification::uploadsPending:
      return "app.quillbox.uploads-pending";
    case DarwinNotification::authChanged:
      return "app.quillbox.auth-changed";
    case DarwinNotification::pinsChanged:
      return "app.quillbox.pins-changed";
    case DarwinNotification::keysChanged:
      return "app.quillbox.keys-changed";
    case DarwinNotification::shareRequested:
      return "app.quillbox.share-requested";
  }
  // Reached only by a value outside the enumeration, such as a cast integer.
  return {};
}

std::optional<DarwinNotification> darwinNotification(std::string_view name) noexcept {
  // A case left out of allDarwinNotifications would have a name but never be found by it.
  for (DarwinNotification notification : allDarwinNotifications) {
    if (notificationName(notification) == name) return notification;
  }
  return std::nullopt;
}

}  // namespace varnel
