// Varnel/platform/http/http_transport.h
//
// The HTTP client as the library sees it: one blocking call per request that gives back the status,
// the header fields and the body of the answer, or throws a TransportError when no answer came.
// Bodies can travel whole or in pieces through callbacks in both directions (ranged downloads and
// uploads read and write them as they go), and an answer can be streamed: its head first, then its
// body piece by piece as it arrives, read by the caller at its own pace (the event stream).
//
// Time-outs are idle time-outs: a call fails with `timedOut` when no byte moved for
// `idleTimeout` (connecting included), however long the whole transfer takes. A total deadline is
// separate and optional, and so is a bound on the answer's body. A stop request ends a call at
// once with `cancelled`.
//
// Only https URLs are used, and plain http only to loopback addresses; the same holds for every
// redirect. Certificates are always checked.

#ifndef VARNEL_PLATFORM_HTTP_HTTP_TRANSPORT_H_
#define VARNEL_PLATFORM_HTTP_HTTP_TRANSPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
  // The most body bytes the answer may bring; the call fails with `dataLengthExceedsMaximum` as
  // soon as more arrive (whatever the status). Absent: no bound, for callers that bound what they
  // keep themselves (ranged downloads keep only their range, the event stream bounds its lines).
  std::optional<std::size_t> maxBodyBytes;
  // How many bytes of the answer are read from the connection at a time; absent: the transport's
  // default (16 KiB). A large body read in large pieces costs fewer wake-ups and system calls per
  // byte. Implementations may clamp it; the pieces a ResponseBodyHandler receives may be smaller.
  std::optional<std::size_t> receiveBufferBytes;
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

// The answer of a streamed call: its head, then its body read piece by piece. The transfer goes on
// in the background while the reader is busy, up to a bounded amount of unread bytes; past it the
// transport stops receiving until the reader catches up (the server then waits on the connection),
// and that wait never counts as idleness. Destroying the stream ends the transfer.
//
// REQUIRES: external synchronization; one reader thread. The stop token given when the stream was
// opened is the way to end it from another thread (an idle watchdog, a shutdown): requesting it
// ends the transfer at once, and the reader's pending or next `read` throws `cancelled`.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;

  // The status and header fields of the answer (its body is empty). Valid as long as the stream.
  virtual const HTTPResponse& head() const = 0;

  // Waits for body bytes and puts every byte that arrived since the last read into `piece`
  // (replacing its contents; its memory is reused, so pass the same buffer each time). Returns
  // false, with `piece` empty, once the body has ended cleanly. Throws TransportError when the
  // transfer failed (the bytes received before the failure are read first), and `cancelled` at
  // once after a stop request, also when unread bytes remain.
  virtual bool read(Bytes& piece) = 0;
};

// The interface every HTTP user holds. Implementations are safe for concurrent calls.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;

  // Sends `request` and waits for the whole answer, whatever its status. Throws TransportError
  // when no complete answer came (and `cancelled` after a stop request), or what a body callback
  // threw.
  virtual HTTPResponse send(const HTTPRequest& request, std::stop_token stop = {},
                            const ResponseBodyHandler& onBody = {}) = 0;

  // Sends `request` and returns once the head of its answer is in, whatever its status; the body
  // is then read from the stream. Redirects are never followed: a 3xx head is the answer. The
  // stream has a connection of its own, never shared with other calls. Throws TransportError when
  // no head came (and `cancelled` after a stop request). The transport must outlive the stream.
  virtual std::unique_ptr<ResponseStream> stream(const HTTPRequest& request,
                                                 std::stop_token stop = {}) = 0;
};

// True when `host` (as a URL writes it) names this machine: "localhost", an address in
// 127.0.0.0/8 or "[::1]".
bool isLoopbackHost(std::string_view host);

// True for the URLs a transport may use: https with a host, or http to a loopback host.
bool isPermittedURL(const Url& url);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_HTTP_HTTP_TRANSPORT_H_
