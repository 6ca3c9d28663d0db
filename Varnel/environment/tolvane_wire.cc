/*
 * Translates between single JSON lines and the typed requests and replies of the socket protocol,
 * in both directions. Decoding runs in stages: parse without exceptions, settle the id, then let
 * `callOf` match the method against its exact key set. Bad input comes back as a value, and both
 * decoders share `integerValue`, so ids obey one range rule on either side.
 */
#include "Varnel/environment/tolvane_wire.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace varnel::TolvaneWire {
namespace {

using Json = nlohmann::json;

// The unsigned test comes first because the library also counts unsigned numbers as integers, and
// reading 9223372036854775808 as signed would wrap to a negative id. Fractions such as 1.0 give
// nothing.
std::optional<std::int64_t> integerValue(const Json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint32_t> idValue(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  std::optional<std::int64_t> number = integerValue(*found);
  // Checked before the narrowing cast, which would otherwise turn 4294967296 into 0, the id of
  // root.
  if (!number || *number < 0 || *number > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*number);
}

// The call a request object names, when its keys are exactly those of its method.
std::optional<std::variant<MountCall, UnmountCall>> callOf(const Json& object) {
  auto method = object.find("method");
  if (method == object.end() || !method->is_string()) return std::nullopt;
  // The count includes "id", which `decodeRequest` has already found, so a size of 2 leaves no
  // room for an extra key; "mount" needs 4 in the same way.
  if (*method == "unmount" && object.size() == 2) return UnmountCall{};
  if (*method == "mount" && object.size() == 4) {
    std::optional<std::uint32_t> uid = idValue(object, "uid");
    std::optional<std::uint32_t> gid = idValue(object, "gid");
    if (uid && gid) return MountCall{*uid, *gid};
  }
  return std::nullopt;
}

}  // namespace

std::variant<Request, InvalidRequest> decodeRequest(std::string_view line) {
  // The JSON reader stops at a NUL byte, so a line with one would be read only up to it.
  if (line.find('\0') != std::string_view::npos) return InvalidRequest{};
  Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return InvalidRequest{};
  auto id_field = parsed.find("id");
  if (id_field == parsed.end()) return InvalidRequest{};
  std::optional<std::int64_t> id = integerValue(*id_field);
  if (!id) return InvalidRequest{};
  std::optional<std::variant<MountCall, UnmountCall>> call = callOf(parsed);
  // The id is known by now, so it is kept for the error reply to echo.
  if (!call) return InvalidRequest{id};
  return Request{*id, *call};
}

std::string encodeRequest(const Request& request) {
  nlohmann::ordered_json object;
  object["id"] = request.id;
  if (const auto* mount = std::get_if<MountCall>(&request.call)) {
    object["method"] = "mount";
    object["uid"] = mount->uid;
    object["gid"] = mount->gid;
  } else {
    object["method"] = "unmount";
  }
  return object.dump();
}

std::string encodeReply(const Reply& reply) {
  nlohmann::ordered_json object;
  object["id"] = reply.id ? Json(*reply.id) : Json(nullptr);
  object["error"] = reply.error ? Json(*reply.error) : Json(nullptr);
  // With `replace`, invalid UTF-8 in an error text becomes U+FFFD; the default handler would throw
  // and no reply would be produced.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Reply> decodeReply(std::string_view line) {
  Json parsed = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 2) return std::nullopt;
  auto id = parsed.find("id");
  auto error = parsed.find("error");
  if (id == parsed.end() || error == parsed.end()) return std::nullopt;
  Reply reply;
  if (!id->is_null()) {
    // An id that is neither null nor a usable integer rejects the whole reply, so an absent id
    // means the line held null.
    reply.id = integerValue(*id);
    if (!reply.id) return std::nullopt;
  }
  if (error->is_string()) {
    reply.error = error->get<std::string>();
  } else if (!error->is_null()) {
    return std::nullopt;
  }
  return reply;
}

}  // namespace varnel::TolvaneWire
