// "sync/events": the server-sent-event stream, played by the server's FakeEventStream.

#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {

void installSyncEventRoutes(FakeDriveServer& server) {
  server.addRoute(
      "GET", "sync/events", true, [&server](const RouteRequest& route, FakeDriveState&) {
        FakeResponse answer{
            200, "", {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}};
        answer.chunked = server.events().take(server.port(), route.request.remotePort);
        // A connection reset before its answer: this answer fails to go out on the
        // shut socket, unless the socket could not be found, which the client then
        // sees.
        if (!answer.chunked) {
          return FakeResponse::error(500, "the connection could not be reset");
        }
        return answer;
      });
}

}  // namespace varnel::testing
