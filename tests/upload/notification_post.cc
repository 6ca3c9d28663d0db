// Posts the uploads-pending notification from a process of its own, as the file system's process
// does when a written file is committed: notification_post. Exits 0.

#include "Varnel/store/darwin_notifier.h"

int main() {
  varnel::DarwinNotifier::post(varnel::DarwinNotification::uploadsPending);
  return 0;
}
