/*
 * Hashes an event, feeding in whether an id is present so that absent and empty ids differ.
 */
#include "Varnel/sync/server_sent_event.h"

#include "Varnel/platform/base/hasher.h"

std::size_t std::hash<varnel::ServerSentEvent>::operator()(
    const varnel::ServerSentEvent& event) const noexcept {
  varnel::Hasher hasher;
  hasher.combine(event.event).combine(event.data).combine(event.id.has_value());
  if (event.id) hasher.combine(*event.id);
  return hasher.finalize();
}
