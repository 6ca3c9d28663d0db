// Varnel/platform/http/http_transport.h
//
// Stands for the platform's HTTP client session: one blocking call per request that gives back the
// status, the header fields and the body of the answer, or throws a TransportError when no answer
// came. Bodies can travel whole or in pieces through callbacks in both directions (ranged
// downloads, uploads and the event stream read and write them as they go).
//
// Time-outs are idle time-outs: a call fails with `timedOut` when no byte moved for
// `idleTimeout` (connecting included), however long the whole transfer takes. A total deadline is
// separate and optional. A stop request ends a call at once with `cancelled`.
//
// Only https URLs are used, and plain http only to loopback addresses; the same holds for every
// redirect. Certificates are always checked.

#ifndef VARNEL_PLATFORM_HTTP_HTTP_TRANSPORT_H_
#define VARNEL_PLATFORM_HTTP_HTTP_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "Varnel/platform/base/bytes.h"
#include "Varnel/platform/base/url.h"
#include "Varnel/platform/http/http_headers.h"

namespace varnel {

// Writes the next piece of a streamed request body into `buffer` and returns how many bytes it
// wrote; 0 ends the body. Called on the calling thread; an exception it throws ends the call and
// reaches the caller unchanged.
using RequestBodySource = std::function<std::size_t(std::span<std::uint8_t> buffer)>;

// One call. A plain value.
struct HTTPRequest {
  std::string method = "GET";  // upper case
  Url url;
  HTTPHeaders headers;
  std::optional<Bytes> body;  // whole body; absent for calls without one
  // A streamed body, used when `body` is absent; with `bodyLength` the length is announced,
  // without it the body goes chunked.
  RequestBodySource bodySource;
  std::optional<std::int64_t> bodyLength;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  std::optional<std::chrono::steady_clock::time_point> deadline;  // absent: no total limit
  // Redirects are followed only when this is set and the request carries no "Authorization"
  // field, so that a bearer token never travels to an address the server named.
  bool followsRedirects = false;

  explicit HTTPRequest(Url url) : url(std::move(url)) {}
};

// The answer. `body` is empty when the body went to a ResponseBodyHandler.
struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  Bytes body;
};

// Receives the body of the final answer piece by piece, with the answer's status and header fields
// (the body of `response` stays empty). Called on the calling thread; an exception it throws ends
// the call (the connection is dropped) and reaches the caller unchanged.
using ResponseBodyHandler = std::function<void(const HTTPResponse& head, ByteView chunk)>;

// The interface every HTTP user holds. Implementations are safe for concurrent calls.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;

  // Sends `request` and waits for the whole answer, whatever its status. Throws TransportError
  // when no complete answer came (and `cancelled` after a stop request), or what a body callback
  // threw.
  virtual HTTPResponse send(const HTTPRequest& request, std::stop_token stop = {},
                            const ResponseBodyHandler& onBody = {}) = 0;
};

// True when `host` (as a URL writes it) names this machine: "localhost", an address in
// 127.0.0.0/8 or "[::1]".
bool isLoopbackHost(std::string_view host);

// True for the URLs a transport may use: https with a host, or http to a loopback host.
bool isPermittedURL(const Url& url);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_HTTP_HTTP_TRANSPORT_H_
