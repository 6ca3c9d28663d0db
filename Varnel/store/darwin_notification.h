// Varnel/store/darwin_notification.h
//
// The names by which the product's processes tell one another that shared state changed.

#ifndef VARNEL_STORE_DARWIN_NOTIFICATION_H_
#define VARNEL_STORE_DARWIN_NOTIFICATION_H_

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace varnel {

// The closed set of cross-process notifications; each case's text is its notification name.
// Equality is the enumeration's own; hashing is of the name.
enum class DarwinNotification {
  dbChanged,       // "app.quillbox.db-changed"
  uploadsPending,  // "app.quillbox.uploads-pending"
  authChanged,     // "app.quillbox.auth-changed"
  pinsChanged,     // "app.quillbox.pins-changed"
  keysChanged,     // "app.quillbox.keys-changed"
  shareRequested,  // "app.quillbox.share-requested"
};

// Every case, in declaration order.
inline constexpr std::array<DarwinNotification, 6> allDarwinNotifications = {
    DarwinNotification::dbChanged,   DarwinNotification::uploadsPending,
    DarwinNotification::authChanged, DarwinNotification::pinsChanged,
    DarwinNotification::keysChanged, DarwinNotification::shareRequested,
};

// The notification name of `notification`.
std::string_view notificationName(DarwinNotification notification) noexcept;

// The case whose name is exactly `name` (every character, case included); nothing otherwise.
std::optional<DarwinNotification> darwinNotification(std::string_view name) noexcept;

}  // namespace varnel

template <>
struct std::hash<varnel::DarwinNotification> {
  std::size_t operator()(varnel::DarwinNotification notification) const noexcept {
    return std::hash<std::string_view>{}(varnel::notificationName(notification));
  }
};

#endif  // VARNEL_STORE_DARWIN_NOTIFICATION_H_
