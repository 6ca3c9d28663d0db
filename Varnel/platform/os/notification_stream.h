// Varnel/platform/os/notification_stream.h
//
// The receiving end of one registration for a system-wide notification name: a stream of signals
// without payload whose buffer keeps at most one signal. However often the name is posted while the
// consumer is busy, it finds one signal waiting; after taking it, the next comes only with the next
// post. A signal means "posted at least once since you last took one", never a count. Streams are
// made by NotificationCenter::observe.
//
// Every registration of the process is served by the process's one inotify instance and reader
// thread (NotificationWatcher), which start with the first registration and stop after the last.
// A registration lasts as long as its stream: destroying the stream ends it, and later posts reach
// nothing of it. When the notification folder disappears (a logout removes the runtime folder, a
// cleaner empties its parent), it is made again and watched anew, and the stream is signalled
// once, since a post may have been missed; only when that fails does the stream end, with the
// error.

#ifndef VARNEL_PLATFORM_OS_NOTIFICATION_STREAM_H_
#define VARNEL_PLATFORM_OS_NOTIFICATION_STREAM_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "Varnel/platform/os/clock.h"

namespace varnel {

class NotificationCenter;

// Move-only. One consumer at a time: the member functions may be called from any thread, but
// two threads waiting on one stream compete for its signals.
class NotificationStream final {
 public:
  // What a take or a wait found.
  enum class Event {
    signal,    // the name was posted since the previous signal; the signal is now taken
    ended,     // the stream has ended (registration or recovery failed): no signal will ever come
    timedOut,  // nothing came before the deadline (for tryTake: nothing was waiting)
    stopped,   // the stop token was requested before anything came
  };

  // A stream that has ended, as for a registration that failed.
  NotificationStream();

  // Ends the registration: removes the watch, stops and joins the reader thread.
  ~NotificationStream();

  NotificationStream(NotificationStream&& other) noexcept;
  NotificationStream& operator=(NotificationStream&& other) noexcept;
  NotificationStream(const NotificationStream&) = delete;
  NotificationStream& operator=(const NotificationStream&) = delete;

  // Takes the waiting signal without blocking: `signal` when one was waiting, `ended` for an ended
  // stream, `timedOut` when nothing is waiting. Posts already made when this is called count.
  Event tryTake();

  // Blocks until a signal is waiting (then takes it: `signal`), the stream has ended (`ended`),
  // `clock` reaches `deadline` (`timedOut`) or `stop` is requested (`stopped`). A signal that is
  // waiting wins over a deadline already past and over a stop already requested. A stop ends only
  // this wait; the registration lasts until the stream is destroyed. Use Instant::max() for no
  // deadline. `clock` must stay alive during the call. Throws what `clock.sleepUntil` throws.
  Event wait(const Clock& clock, Instant deadline, std::stop_token stop = {});

  // A descriptor that polls readable (POLLIN) while a signal is waiting and for good once the
  // stream has ended, for consumers that wait with poll or epoll; after it turns readable, call
  // tryTake. Owned by the stream: valid until the stream is destroyed or moved from. -1 only
  // when the system could not give even that descriptor (the stream has then ended).
  int descriptor() const;

  // True when the stream has ended: no signal will ever come.
  bool ended() const;

  // Why the stream ended, naming the folder where there is one: a notification folder that is not
  // private to the user (EPERM, with the reason) or cannot be made, no inotify watch to be had, a
  // folder that disappeared and could not be made again. Nothing while the stream runs, and for a
  // stream that ended with no known cause (default-constructed, moved from, an unusable name).
  std::optional<std::filesystem::filesystem_error> error() const;

 private:
  friend class NotificationCenter;
  class Observation;

  explicit NotificationStream(std::unique_ptr<Observation> observation);

  // A stream that has ended because of `error`.
  explicit NotificationStream(std::optional<std::filesystem::filesystem_error> error);

  // Registers for posts of `name` in `folder`; an ended stream when that fails. REQUIRES: `name`
  // is a portable file name and `folder` has passed the notification center's checks, which are
  // made again, from `private_root` down, whenever the folder must be made again.
  static NotificationStream watch(const std::filesystem::path& folder,
                                  const std::filesystem::path& private_root, std::string_view name);

  std::unique_ptr<Observation> observation_;  // null only when moved from (then as ended)
};

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_NOTIFICATION_STREAM_H_
