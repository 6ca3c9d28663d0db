// Varnel/sync/server_sent_event.h
//
// One event of the server's event stream, as the event-stream parser dispatches it. A plain value:
// copyable, equal and hashable over all three fields.

#ifndef VARNEL_SYNC_SERVER_SENT_EVENT_H_
#define VARNEL_SYNC_SERVER_SENT_EVENT_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace varnel {

struct ServerSentEvent {
  // The event type; "message" when the stream named none.
  std::string event;
  // The values of the event's "data" fields joined with "\n" (no trailing newline).
  std::string data;
  // The last event id in force when the event was dispatched; none when the stream set none.
  std::optional<std::string> id;

  friend bool operator==(const ServerSentEvent&, const ServerSentEvent&) = default;
};

}  // namespace varnel

template <>
struct std::hash<varnel::ServerSentEvent> {
  std::size_t operator()(const varnel::ServerSentEvent& event) const noexcept;
};

#endif  // VARNEL_SYNC_SERVER_SENT_EVENT_H_
