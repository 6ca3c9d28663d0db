// Varnel/environment/tolvane_wire.h
//
// The mount helper's wire form on its socket, spoken by the helper and by any client: one JSON
// object per line, UTF-8.
//
//   request  {"id":N,"method":"mount","uid":U,"gid":G}   or   {"id":N,"method":"unmount"}
//   reply    {"id":N,"error":null}                       or   {"id":N,"error":"<message>"}
//
// Every request is answered exactly once. A line that is not such a request is answered with the
// error "invalid request" and the id it carried (null when it carried no usable one). A line longer
// than `kMaxLineLength` bytes ends the connection. Stateless; every function may be called from any
// thread.

#ifndef VARNEL_ENVIRONMENT_TOLVANE_WIRE_H_
#define VARNEL_ENVIRONMENT_TOLVANE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnel::TolvaneWire {

// The longest line, without its line end, that either side accepts.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

// The error text of a reply to a line that is not a request.
inline constexpr std::string_view kInvalidRequestMessage = "invalid request";

// "mount": mount the volume for uid:gid.
struct MountCall {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const MountCall&, const MountCall&) = default;
};

// "unmount": unmount the volume.
struct UnmountCall {
  friend bool operator==(const UnmountCall&, const UnmountCall&) = default;
};

// One well-formed request. `id` is any JSON integer in the signed 64-bit range, chosen by the
// client and echoed in the reply.
struct Request {
  std::int64_t id = 0;
  std::variant<MountCall, UnmountCall> call;
  friend bool operator==(const Request&, const Request&) = default;
};

// A line that is not a request: the id to echo in the "invalid request" reply, when the line was an
// object with a usable "id".
struct InvalidRequest {
  std::optional<std::int64_t> id;
  friend bool operator==(const InvalidRequest&, const InvalidRequest&) = default;
};

// A reply. `id` is absent only in replies to lines without a usable id; `error` is absent on
// success and holds one sentence for the user on failure.
struct Reply {
  std::optional<std::int64_t> id;
  std::optional<std::string> error;
  friend bool operator==(const Reply&, const Reply&) = default;
};

// Reads one line (without its line end). A request is an object with exactly the keys of its
// method: "id" (integer), "method" ("mount" or "unmount") and, for "mount", "uid" and "gid"
// (integers from 0 to 4294967295). Anything else, including text that is not valid UTF-8 JSON, is
// an `InvalidRequest`; a line with a NUL byte anywhere is one without an id. Never throws for bad
// input.
std::variant<Request, InvalidRequest> decodeRequest(std::string_view line);

// The request as one compact JSON line, without the line end.
std::string encodeRequest(const Request& request);

// The reply as one compact JSON line, keys in the order "id", "error", without the line end.
std::string encodeReply(const Reply& reply);

// Reads a reply line (without its line end): an object with "id" (integer or null) and "error"
// (string or null). Nothing when the line is anything else. Never throws for bad input.
std::optional<Reply> decodeReply(std::string_view line);

}  // namespace varnel::TolvaneWire

#endif  // VARNEL_ENVIRONMENT_TOLVANE_WIRE_H_
