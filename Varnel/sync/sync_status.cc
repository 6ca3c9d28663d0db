/*
 * Turns a sync status into text, single values and a hash. A status pairs a case tag with a
 * variant payload: the tag picks the wording, while the accessors look only at the type the
 * payload holds, and the description is built on top of them.
 */
#include "Varnel/sync/sync_status.h"

#include <string_view>

#include "Varnel/models/api_error.h"
#include "Varnel/platform/base/hasher.h"

namespace varnel {
namespace {

std::string_view caseName(SyncStatus::Case kind) {
  switch (kind) {
    case SyncStatus::Case::idle:
      return "idle";
    case SyncStatus::Case::connecting:
      return "connecting";
    case SyncStatus::Case::syncing:
      return "syncing";
    case SyncStatus::Case::upToDate:
      return "upToDate";
    case SyncStatus::Case::offline:
      return "offline";
    case SyncStatus::Case::signedOut:
      return "signedOut";
    case SyncStatus::Case::error:
      return "error";
  }
  // Reached by a value that matches no label; without a default, the compiler can warn about an
  // enumerator left out.
  return "unknown";
}

// `message` returns a reference, so its fallback must outlive the call.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}

}  // namespace

// A result of 0 can also mean that the payload is no cursor, so check the case first.
std::int64_t SyncStatus::cursor() const {
  const std::int64_t* cursor = std::get_if<std::int64_t>(&payload_);
  return cursor ? *cursor : 0;
}

std::chrono::nanoseconds SyncStatus::retryIn() const {
  const auto* delay = std::get_if<std::chrono::nanoseconds>(&payload_);
  return delay ? *delay : std::chrono::nanoseconds::zero();
}

const std::string& SyncStatus::message() const {
  const std::string* message = std::get_if<std::string>(&payload_);
  return message ? *message : emptyText();
}

std::string SyncStatus::description() const {
  std::string text(caseName(case_));
  switch (case_) {
    case Case::upToDate:
      return text + "(" + std::to_string(cursor()) + ")";
    case Case::offline:
      // The cast truncates: 1,999,999 ns reads as "offline(1ms)".
      return text + "(" +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(retryIn()).count()) +
             "ms)";
    case Case::error:
      return text + "(" + message() + ")";
    default:
      return text;
  }
}

std::string syncErrorMessage(const std::exception_ptr& error) {
  return userFacingDescription(error);
}

}  // namespace varnel

std::size_t std::hash<varnel::SyncStatus>::operator()(
    const varnel::SyncStatus& status) const noexcept {
  varnel::Hasher hasher;
  // The tag goes in first, since statuses without a payload would otherwise all hash alike.
  hasher.combine(static_cast<int>(status.case_));
  std::visit(
      [&](const auto& payload) {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, std::chrono::nanoseconds>) {
          hasher.combine(payload.count());
        } else if constexpr (!std::is_same_v<Payload, std::monostate>) {
          hasher.combine(payload);
        }
      },
      status.payload_);
  return hasher.finalize();
}
