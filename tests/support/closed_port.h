// tests/support/closed_port.h
//
// An address on this machine where nothing accepts connections, for tests of a refused connection.

#ifndef TESTS_SUPPORT_CLOSED_PORT_H_
#define TESTS_SUPPORT_CLOSED_PORT_H_

#include "Varnel/platform/base/url.h"

namespace varnel::testing {

// "http://127.0.0.1:<port>/" with a port that was just bound and closed again without listening,
// so that a connection to it is refused. Throws std::runtime_error when no port can be bound.
Url closedLoopbackURL();

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_CLOSED_PORT_H_
