// Varnel/platform/http/http_status.h
//
// The texts of HTTP status codes, from a fixed English table.

#ifndef VARNEL_PLATFORM_HTTP_HTTP_STATUS_H_
#define VARNEL_PLATFORM_HTTP_HTTP_STATUS_H_

#include <string>

namespace varnel {

// The reason phrase of `status` in lower case ("service unavailable"); for a code without one, the
// phrase of its class ("server error" for 5xx, "client error" for 4xx ...), or "unknown".
std::string reasonPhrase(int status);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_HTTP_HTTP_STATUS_H_
