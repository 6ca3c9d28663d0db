// Varnel/sharing/share_request.h
//
// A user's request to share an item, carried from the file manager's extension to the main
// application as one JSON file in the container's "share-requests" folder, announced with the
// share-requested notification. The request files are the only channel between the two programs.
//
// File name: "<createdAt as seconds since 1970, six decimals>-<new upper-case UUID>.json", so that
// names sort by creation time while the whole seconds have the same number of digits (a request
// made 2.5 s after the start of 1970 is "2.500000-<UUID>.json"). Content: the request's JSON,
// {"target": ..., "action": ..., "createdAt": ...} in that order, compact, the date written as the
// API writes dates.
//
// The folder is trusted only as the user's own: `submit` makes it with mode 0700 and refuses one
// that is not private to the effective user, and `drain` reads nothing from such a folder, so that
// no other user can plant a request (a request makes the application create a link).

#ifndef VARNEL_SHARING_SHARE_REQUEST_H_
#define VARNEL_SHARING_SHARE_REQUEST_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/models/closed_enumeration.h"
#include "Varnel/models/json_coder.h"
#include "Varnel/platform/base/date.h"
#include "Varnel/sharing/share_target.h"
#include "Varnel/store/app_group.h"
#include "Varnel/store/darwin_notifier.h"

namespace varnel {

// A plain value: copyable, comparable and hashable over its three fields in order.
struct ShareRequest {
  // What the application is to do with the item; coded as the case's name.
  enum class Action { copyLink, open };

  // The age below which a drained request is still served.
  static constexpr std::chrono::seconds maxAge{120};
  // A request file larger than this is not read (and is removed as unreadable).
  static constexpr std::size_t maxFileBytes = 64 * 1024;

  ShareTarget target;
  Action action;
  Date createdAt;

  // The request file name for `createdAt` and `uuid`, as described above.
  static std::string fileName(Date createdAt, std::string_view uuid);

  // Writes this request into the share-requests folder of `container` (made, with any missing
  // folder above it, when missing), atomically (temporary file, flushed to disk, renamed into
  // place) under a new file name, then calls `notify` with DarwinNotification::shareRequested.
  // Throws std::filesystem::filesystem_error when the folder cannot be made, is not a private
  // folder of the effective user (EPERM) or the file cannot be written; std::invalid_argument when
  // the node id is not UTF-8; nothing is posted then. Throws what `notify` throws.
  void submit(const AppGroup& container, const DarwinNotificationHook& notify) const;

  // Reads the request files of the share-requests folder of `container` in ascending file-name
  // order, removes each file it read, and returns the requests made less than `maxAge` before
  // `now` (or later than `now`), in that order. Only ".json" entries are looked at. A file that
  // cannot be read or decoded is removed and skipped. Only regular files are read or removed: a
  // symbolic link is never followed, and a link, FIFO, folder or device named like a request stays
  // untouched. A folder that is missing, cannot be listed or is not private to the effective user
  // gives no requests and is left alone. Never throws but std::bad_alloc.
  static std::vector<ShareRequest> drain(const AppGroup& container, Date now);

  friend bool operator==(const ShareRequest&, const ShareRequest&) = default;
};

template <>
struct ClosedEnumeration<ShareRequest::Action> {
  static constexpr std::string_view name = "ShareRequest.Action";
  static constexpr std::array<std::string_view, 2> rawValues{"copyLink", "open"};
  static constexpr std::optional<ShareRequest::Action> fallback{};
};

// {"target", "action", "createdAt"}: each required when reading, unknown keys ignored.
template <>
struct JSONCoder<ShareRequest> {
  static constexpr std::string_view typeName = "ShareRequest";
  static nlohmann::ordered_json write(const ShareRequest& request);
  static ShareRequest read(const nlohmann::json& value);
};

}  // namespace varnel

template <>
struct std::hash<varnel::ShareRequest> {
  std::size_t operator()(const varnel::ShareRequest& request) const noexcept;
};

#endif  // VARNEL_SHARING_SHARE_REQUEST_H_
