// Varnel/sync/sync_status.h
//
// What the sync engine shows the user about itself (SyncStatus), and the message of a failure in
// an `error` status (syncErrorMessage).

#ifndef VARNEL_SYNC_SYNC_STATUS_H_
#define VARNEL_SYNC_SYNC_STATUS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <variant>

namespace varnel {

// A tagged value: one case with its payload. Plain value: copyable, equal when the case and the
// payload (cursor, delay or message) are equal, hashable over both.
class SyncStatus final {
 public:
  // The cases, in declaration order.
  enum class Case {
    idle,        // not running (the initial status, and after the engine stops)
    connecting,  // the event stream is being opened
    syncing,     // a pull is under way
    upToDate,    // the last pull ended; `cursor` is the stored cursor
    offline,     // the stream is down; `retryIn` is the delay before the next attempt
    signedOut,   // there is no valid session; the engine stops trying
    error,       // the last failure, as `message`
  };

  static SyncStatus idle() { return SyncStatus(Case::idle, {}); }
  static SyncStatus connecting() { return SyncStatus(Case::connecting, {}); }
  static SyncStatus syncing() { return SyncStatus(Case::syncing, {}); }
  static SyncStatus upToDate(std::int64_t cursor) { return SyncStatus(Case::upToDate, cursor); }
  static SyncStatus offline(std::chrono::nanoseconds retryIn) {
    return SyncStatus(Case::offline, retryIn);
  }
  static SyncStatus signedOut() { return SyncStatus(Case::signedOut, {}); }
  static SyncStatus error(std::string message) {
    return SyncStatus(Case::error, std::move(message));
  }

  Case kind() const { return case_; }
  // The payloads; 0, zero or "" for a status of another case.
  std::int64_t cursor() const;
  std::chrono::nanoseconds retryIn() const;
  const std::string& message() const;

  // "idle", "upToDate(42)", "offline(1500ms)", "error(<message>)" and so on, for logs and tests.
  std::string description() const;

  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
  friend std::ostream& operator<<(std::ostream& out, const SyncStatus& status) {
    return out << status.description();
  }

 private:
  using Payload = std::variant<std::monostate, std::int64_t, std::chrono::nanoseconds, std::string>;
  SyncStatus(Case kind, Payload payload) : case_(kind), payload_(std::move(payload)) {}

  Case case_;
  Payload payload_;

  friend struct std::hash<SyncStatus>;
};

// The text of an `error` status for `error`: the user-facing description of the error when it
// has one (APIError: its message, or "HTTP <status>" when that is empty; KeyRingError), otherwise
// its plain textual form (`what()`; "unknown error" for something that is no std::exception).
// Never throws but std::bad_alloc.
std::string syncErrorMessage(const std::exception_ptr& error);

}  // namespace varnel

template <>
struct std::hash<varnel::SyncStatus> {
  std::size_t operator()(const varnel::SyncStatus& status) const noexcept;
};

#endif  // VARNEL_SYNC_SYNC_STATUS_H_
