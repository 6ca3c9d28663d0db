/*
 * Pins the notification names as literal text and checks the conversion both ways, so that a
 * renamed, reordered or loosely matched name fails a test.
 */
#include "Varnel/store/darwin_notification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel {
namespace {

TEST(DarwinNotification, SixNamesInDeclarationOrder) {
  std::vector<std::string_view> names;
  for (DarwinNotification notification : allDarwinNotifications) {
    names.push_back(notificationName(notification));
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "app.quillbox.db-changed", "app.quillbox.uploads-pending",
                       "app.quillbox.auth-changed", "app.quillbox.pins-changed",
                       "app.quillbox.keys-changed", "app.quillbox.share-requested"}));
  // Converting each name back must give the same value, which also rules out two notifications
  // sharing a name.
  for (DarwinNotification notification : allDarwinNotifications) {
    EXPECT_EQ(darwinNotification(notificationName(notification)), notification);
  }
}

TEST(DarwinNotification, OnlyTheExactNameConverts) {
  EXPECT_EQ(darwinNotification("app.quillbox.keys-changed"), DarwinNotification::keysChanged);
  // Other letter case, a space at either end, a shortened name, the enumerator's own name and
  // empty text all give no value.
  for (const char* name : {"APP.QUILLBOX.KEYS-CHANGED", "app.quillbox.keys-changed ",
                           " app.quillbox.keys-changed", "app.quillbox.keys", "keysChanged", ""}) {
    EXPECT_EQ(darwinNotification(name), std::nullopt) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace varnel
