#include "tests/support/fake_drive_server/fake_drive_routes.h"

namespace varnel::testing {

void installKeyRoutes(FakeDriveServer& server) { installAccountKeyRoutes(server); }

}  // namespace varnel::testing
