// Varnel/store/darwin_notifier.h
//
// Posting and observing the product's cross-process notifications: system-wide for the user,
// without payload, coalesced. Processes hand `DarwinNotifier::post` (or a function of their own)
// to the services they build as the hook through which those services announce changes; an
// observer treats each signal as a reason to look at the shared state again, never as a count.

#ifndef VARNEL_STORE_DARWIN_NOTIFIER_H_
#define VARNEL_STORE_DARWIN_NOTIFIER_H_

#include <functional>
#include <string_view>

#include "Varnel/platform/os/notification_stream.h"
#include "Varnel/store/darwin_notification.h"

namespace varnel {

// How a service announces a change: a function given the notification, returning nothing.
using DarwinNotificationHook = std::function<void(DarwinNotification)>;

// Stateless: every call finds the user's notification folder anew ("quillbox-notify" in
// $XDG_RUNTIME_DIR, else in the user's product folder "<data folder>/quillbox", which must be the
// user's own; see NotificationCenter). Safe from any thread.
namespace DarwinNotifier {

// Posts the notification's name. Returns at once; never fails towards the caller.
void post(DarwinNotification notification) noexcept;

// Posts any name given as text. A name that is not made of ASCII letters, digits, ".", "-" and
// "_" (or is "." or "..") is not posted at all.
void post(std::string_view name) noexcept;

// A new, independent observation of the notification's name: its stream receives every post made
// after this returns, keeping at most one signal waiting (NotificationStream). The stream has
// ended at once when the registration fails (NotificationStream::error says why). Observation
// ends when the stream is destroyed.
NotificationStream observe(DarwinNotification notification);

// Observes any name given as text in the same way; a name that post would not post gives a
// stream that has ended.
NotificationStream observe(std::string_view name);

}  // namespace DarwinNotifier
}  // namespace varnel

#endif  // VARNEL_STORE_DARWIN_NOTIFIER_H_
