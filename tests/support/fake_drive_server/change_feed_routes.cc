// The change feed: GET "sync/changes" with "cursor" (the position the client has seen, 0 when
// absent) and "limit" (1000 when absent), answered from the change log (FakeChangeFeed) as
// {"items": [...], "cursor": N, "hasMore": B}. A cursor or limit that is not a decimal integer is
// refused with 400.

#include <charconv>
#include <string>

#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {
namespace {

// The query item `name` as a whole decimal integer; `fallback` when absent, none when malformed.
std::optional<std::int64_t> integerQuery(const RouteRequest& route, std::string_view name,
                                         std::int64_t fallback) {
  std::optional<std::string> text = queryValue(route, name);
  if (!text) return fallback;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

FakeResponse changes(const RouteRequest& route, FakeDriveState& state) {
  std::optional<std::int64_t> cursor = integerQuery(route, "cursor", 0);
  std::optional<std::int64_t> limit = integerQuery(route, "limit", FakeChangeFeed::largestPage);
  if (!cursor || !limit) return badRequest("cursor and limit must be integers");
  return FakeResponse{
      200, state.changeFeed.pageBody(*cursor, *limit), {{"Content-Type", "application/json"}}};
}

}  // namespace

void installChangeFeedRoutes(FakeDriveServer& server) {
  server.addRoute("GET", "sync/changes", true, changes);
}

}  // namespace varnel::testing
